// The mining operations, one handler each: the params record in, the JSON
// result or the error text out. With `writeback` a handler writes its
// findings as result nodes whose ids are functions of the findings, and
// with `as_claim` as well records each as a claim, so that log replay,
// which calls the same handler on the logged request, rewrites the same
// nodes. A refused request (row checks, kernel limits) writes nothing.
#pragma once

#include <optional>

#include "server/handlers/mining/frame.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::mining {

namespace m = ov::method;

// Feature rows.
Outcome handle_mine_cluster(const MiningScope& s, const m::MineClusterParams& p);
Outcome handle_mine_anomaly(const MiningScope& s, const m::MineAnomalyParams& p);
Outcome handle_mine_reduce(const MiningScope& s, const m::MineReduceParams& p);
Outcome handle_mine_classify_predict(const MiningScope& s, const m::MineClassifyPredictParams& p);
// Never writes; served by the central dispatcher rather than the gateway.
Outcome handle_mine_classify_fit(const MiningScope& s, const m::MineClassifyFitParams& p);
Outcome handle_mine_entity_resolve(const MiningScope& s, const m::MineEntityResolveParams& p);

// Items, sequences and graph structure.
Outcome handle_mine_associate(const MiningScope& s, const m::MineAssociateParams& p);
Outcome handle_mine_sequence(const MiningScope& s, const m::MineSequenceParams& p);
Outcome handle_mine_community(const MiningScope& s, const m::MineCommunityParams& p);
Outcome handle_mine_subgraph(const MiningScope& s, const m::MineSubgraphParams& p);
Outcome handle_mine_ontology_gap(const MiningScope& s, const m::MineOntologyGapParams& p);
Outcome handle_mine_text(const MiningScope& s, const m::MineTextParams& p);

// Series, traces and request-given graphs.
Outcome handle_mine_forecast(const MiningScope& s, const m::MineForecastParams& p);
Outcome handle_mine_causal_impact(const MiningScope& s, const m::MineCausalImpactParams& p);
Outcome handle_mine_process(const MiningScope& s, const m::MineProcessParams& p);
Outcome handle_mine_root_cause(const MiningScope& s, const m::MineRootCauseParams& p);
Outcome handle_mine_risk_propagation(const MiningScope& s, const m::MineRiskPropagationParams& p);
Outcome handle_mine_retrieval_quality(const MiningScope& s, const m::MineRetrievalQualityParams& p);

// The result node id of an association rule (items joined by 0x01, the two
// sides by 0x00).
std::string association_rule_node_id(const std::vector<std::string>& antecedent,
                                     const std::vector<std::string>& consequent);

// Installs every handler into a server's mining computations (start-up,
// once the state exists).
void install_mining_handlers(mutation::MiningComputations& table);
// Installs every handler into log replay, which recomputes logged
// writebacks; before any log is replayed. Runs once a process.
void install_mining_replay_handlers();

// The handler for any mining operation, by its request value; none for a
// method that is not one of these operations.
std::optional<Outcome> run_mining_handler(const MiningScope& s, const m::Method& method);

}  // namespace ov::server::mining
