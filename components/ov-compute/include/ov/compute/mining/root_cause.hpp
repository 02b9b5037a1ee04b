// Root-cause ranking: from a symptom node, walk against the edges level by
// level and score each node that can reach the symptom by its own anomaly,
// its strongest path and a decay per hop. Pure; no hashing, no randomness:
// the result depends on the input alone, edge order included.
#pragma once

#include <cstdint>
#include <vector>

namespace ov::compute {

// An edge by node positions; "source can cause trouble at target".
struct IndexedEdge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  double weight = 0.0;
};

struct RootCause {
  std::uint64_t node = 0;  // position
  double score = 0.0;
  std::uint64_t hops = 0;
  bool operator==(const RootCause&) const = default;
};

struct RootCauseResult {
  std::vector<RootCause> causes;  // best first, ties by position
  std::uint64_t symptom = 0;
};

// Edges with an end at n or beyond are ignored; missing anomaly scores count
// as 0; a symptom at n or beyond gives no causes. `max_hops` 0 counts as 1;
// a decay outside (0, 1) means none.
RootCauseResult rank_root_causes(std::uint64_t n, const std::vector<IndexedEdge>& edges,
                                 const std::vector<double>& anomaly, std::uint64_t symptom,
                                 std::uint64_t max_hops, double decay);

}  // namespace ov::compute
