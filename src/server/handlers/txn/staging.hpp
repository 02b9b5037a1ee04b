// Putting writes into an open transaction, deriving writes from a plan or
// a node's belief, and applying one staged write to a graph or a view.
// Staging never touches the graph: it appends to the transaction and
// records, for the default graph, what the transaction saw of each node it
// writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/method/method.hpp"
#include "ov/plan/plan.hpp"
#include "server/handlers/txn/txn.hpp"

namespace ov::server::txn {

// Every routine here runs under the transaction's mutex, refuses (staging
// nothing) past the staging caps and stamps the last activity with `now`.

// A plain graph write: for the default graph the reads of its nodes are
// recorded and it joins `ops`; for another graph it joins that graph's
// list and records nothing.
Status txn_stage_op(Txn& t, const ov::core::DoxalGraph& default_graph, const std::string& target, Method op,
                    std::uint64_t now);
Status txn_add_axiom_ops(Txn& t, const ov::core::DoxalGraph& g, std::vector<Method> ops, std::uint64_t now);
Status txn_add_construct_ops(Txn& t, const ov::core::DoxalGraph& g, std::vector<Method> ops, std::uint64_t now);
Status txn_add_writeback_ops(Txn& t, const ov::core::DoxalGraph& g, std::vector<Method> ops, std::uint64_t now);
Status txn_add_embedding(Txn& t, const ov::core::DoxalGraph& g, std::string node_id, std::vector<float> v,
                         std::uint64_t now);
Status txn_add_blob_ref(Txn& t, const ov::core::DoxalGraph& g, std::string node_id, std::string digest,
                        std::uint64_t now);
Status txn_push_pending_record(Txn& t, PendingMeasurement m, std::uint64_t now);

// ---- derivations (over a copy of the graph's committed state)

// One AddEdge from the anchor to each result row of the plan, in row order,
// all with {"relationship": relationship}.
Result<std::vector<Method>> plan_writeback_mutations(const ov::core::DoxalGraph& g, const ov::plan::Plan& plan,
                                                     const std::string& anchor_id, const std::string& relationship,
                                                     const StateHandle& state);
// One unconditional CompareAndSetNodeFields that writes the node's belief
// as "confidence", and that confidence.
Result<std::pair<std::vector<Method>, double>> materialize_belief_mutations(const ov::core::DoxalGraph& g,
                                                                             const std::string& node_id);

// The points of TxnAddMeasurement: [[ts, [v, ...]], ...].
Result<PendingMeasurement> decode_measurement(const std::string& series, const ov::codec::Bytes& points);

// ---- application

// Applies one staged write under the topology write lock the caller holds.
// False when it could not apply (missing endpoint, failed condition, maps
// that do not decode); other kinds are ignored (false).
bool apply_txn_op_to_graph(ov::core::GraphWriteCtx& ctx, const Method& op);
// The same on a detached view: what a commit would make of it.
void apply_txn_op_to_view(ov::core::GraphView& view, const Method& op);
// The transaction's default-graph writes in commit order: ops, then the
// axiom, construct and write-back lists.
std::vector<const Method*> txn_all_ops(const Txn& t);
void apply_txn_ops_to_view(ov::core::GraphView& view, const Txn& t);

// GRAPH_SERVICE_DECAY_HALF_LIFE when it is a number above 0, else seven days.
double decay_half_life_secs();

}  // namespace ov::server::txn
