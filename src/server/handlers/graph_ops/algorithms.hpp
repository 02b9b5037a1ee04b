// The graph-algorithm requests: orderings, cycles, paths, blast radius,
// centralities, both PageRanks, components, the spanning forest,
// communities (of the graph or of a throw-away graph carried in the
// request), colouring, similarity edges, candidate resolution and the
// context view. They only read: each runs on a private copy of the graph
// taken under its read lock, so writes proceed while it computes.
//
// Under row-level security the copy is the agent's filtered view: nodes
// the agent may not read are absent, with their edges. Iterated kernels
// refuse iteration counts above kMaxRankIterations, naming the field.
#pragma once

#include <optional>
#include <string>

#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::graph_ops {

// PageRank and personalised PageRank stop early once the ranks settle;
// a count above this only lets a client hold a pool thread.
inline constexpr std::uint64_t kMaxRankIterations = 10'000;

// True for the methods served here.
bool is_graph_algorithm(std::uint32_t method_index);

// The dispatcher has resolved the graph and checked the agent's read
// access to it. None for any other method.
std::optional<transport::Response> handle_graph_algorithm(const ov::method::Method& m, const StateHandle& state,
                                                          const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                                          const std::optional<std::string>& agent);

}  // namespace ov::server::graph_ops
