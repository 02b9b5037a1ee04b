// Subgraph matching (VF2-style backtracking): every placement of a pattern
// graph inside a target graph, both given as detached views.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/util/result.hpp"

namespace ov::core {

using Vf2Assignment = std::map<std::string, std::string>;  // pattern node id -> target node id

// The search is bounded: a weakly constrained pattern on a large target
// can have astronomically many placements.
struct Vf2Limits {
  std::uint64_t max_results = 10'000;
  std::uint64_t max_steps = 50'000'000;  // candidate tests
  std::uint64_t max_pattern_nodes = 64;  // search depth
};

// Errors: "Subgraph match exceeded {} results", "Subgraph match exceeded
// {} search steps", "Pattern graph has {} nodes; at most {} are allowed".
ov::Result<std::vector<Vf2Assignment>> vf2_subgraph_match(const GraphView& target, const GraphView& pattern,
                                                          const Vf2Limits& limits = {});

// Top-level containment of the pattern's properties in the target's.
bool properties_match(ByteView pattern, ByteView target);
bool edge_properties_match(const GraphView& target, const GraphView& pattern, std::string_view ps,
                           std::string_view pt, std::string_view ts, std::string_view tt);

}  // namespace ov::core
