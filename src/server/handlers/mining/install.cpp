#include <mutex>

#include "persist/replay.hpp"
#include "server/dispatch/dispatch.hpp"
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
#undef OV_MINE
    default:
      return std::nullopt;
  }
}

void install_mining_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::uint32_t ix = 0; ix < ov::method::kMethodCount; ++ix) {
      if (!mutation::is_mining_mutation(ix)) continue;
      // Only the operations with a handler here; the rest stay unavailable.
      if (ix == Method::kGraphLearnFit || ix == Method::kGraphLearnPredict) continue;
      mutation::install_mining_computation(ix, [](const MiningScope& s, const Method& m) -> Outcome {
        auto out = run_mining_handler(s, m);
        if (!out) return ov::Error(dispatch::kNotAvailable);
        return std::move(*out);
      });
    }
    // Replay recomputes a logged writeback over the whole graph; the reply
    // and the result are dropped, as live input checks passed when it was
    // logged.
    ov::persist::install_mining_replay([](ov::core::DoxalGraph& g, const Method& m) -> ov::Status {
      MiningScope s{g, std::string(), nullptr};
      auto out = run_mining_handler(s, m);
      if (!out) return ov::Error("replay of " + std::string(ov::method::method_name(m.index())) +
                                 " is not available in this server");
      if (!out->ok()) return out->error();
      return {};
    });
  });
}

}  // namespace ov::server::mining
