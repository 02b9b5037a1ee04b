#include <mutex>

#include "persist/replay.hpp"
#include "server/handlers/graphlearn/graphlearn.hpp"
#include "server/handlers/mining/ops.hpp"

namespace ov::server::mining {

using ov::method::Method;

std::optional<Outcome> run_mining_handler(const MiningScope& s, const Method& method) {
  switch (method.index()) {
#define OV_MINE(N, F) \
  case Method::k##N:  \
    return F(s, *method.if_##N());
    OV_MINE(MineAssociate, handle_mine_associate)
    OV_MINE(MineCluster, handle_mine_cluster)
    OV_MINE(MineAnomaly, handle_mine_anomaly)
    OV_MINE(MineClassifyFit, handle_mine_classify_fit)
    OV_MINE(MineClassifyPredict, handle_mine_classify_predict)
    OV_MINE(MineReduce, handle_mine_reduce)
    OV_MINE(MineForecast, handle_mine_forecast)
    OV_MINE(MineRootCause, handle_mine_root_cause)
    OV_MINE(MineCommunity, handle_mine_community)
    OV_MINE(MineSequence, handle_mine_sequence)
    OV_MINE(MineSubgraph, handle_mine_subgraph)
    OV_MINE(MineOntologyGap, handle_mine_ontology_gap)
    OV_MINE(MineText, handle_mine_text)
    OV_MINE(MineEntityResolve, handle_mine_entity_resolve)
    OV_MINE(MineCausalImpact, handle_mine_causal_impact)
    OV_MINE(MineProcess, handle_mine_process)
    OV_MINE(MineRiskPropagation, handle_mine_risk_propagation)
    OV_MINE(MineRetrievalQuality, handle_mine_retrieval_quality)
#undef OV_MINE
    case Method::kGraphLearnFit:
      return graphlearn::handle_graph_learn_fit(s, *method.if_GraphLearnFit());
    case Method::kGraphLearnPredict:
      return graphlearn::handle_graph_learn_predict(s, *method.if_GraphLearnPredict());
    default:
      return std::nullopt;
  }
}

void install_mining_handlers(mutation::MiningComputations& table) {
  for (std::uint32_t ix = 0; ix < ov::method::kMethodCount; ++ix) {
    if (!mutation::is_mining_mutation(ix)) continue;
    table.install(ix, [](const MiningScope& s, const Method& m) -> Outcome {
      DeferredClaimRegistration claims(s);
      return *run_mining_handler(s, m);
    });
  }
}

void install_mining_replay_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Replay recomputes a logged writeback over the whole graph; the reply
    // and the result are dropped, as live input checks passed when it was
    // logged.
    ov::persist::install_mining_replay([](ov::core::DoxalGraph& g, const Method& m,
                                          const ov::persist::LoggedInputs& logged) -> ov::Status {
      MiningScope s{g, std::string(), nullptr, logged.input_snapshot_version};
      auto out = run_mining_handler(s, m);
      if (!out) return ov::Error("replay of " + std::string(ov::method::method_name(m.index())) +
                                 " is not available in this server");
      if (!out->ok()) return out->error();
      return {};
    });
  });
}

}  // namespace ov::server::mining
