// The whole-graph reads: lifecycle metrics, the MessagePack export and the
// export of an in-memory fork (both as arrays of byte values), the mutation
// ledger, an induced subgraph and the diff against another named graph.
// None changes a graph.
//
// Under row-level security the metrics, the subgraph and the diff see only
// the nodes the agent may read; the raw exports and the ledger, which
// cannot be filtered, need admin capability or ownership of the graph.
#pragma once

#include <optional>
#include <string>

#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::graph_ops {

bool is_whole_graph_read(std::uint32_t method_index);

std::optional<transport::Response> handle_whole_graph(const ov::method::Method& m, const StateHandle& state,
                                                      const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                                      const std::optional<std::string>& agent);

}  // namespace ov::server::graph_ops
