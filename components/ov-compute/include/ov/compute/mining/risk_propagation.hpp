// Risk propagation: personalised PageRank seeded by each node's initial
// risk. Each sweep sends a damped share of a node's risk along its out-edges
// in proportion to their weights and returns the rest (and the risk of
// nodes without outgoing weight) to the nodes in proportion to the seed.
// Sums run in position order, so replay reproduces the scores exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "ov/compute/mining/root_cause.hpp"

namespace ov::compute {

struct RiskPropagationSettings {
  double damping = 0.85;     // clamped to [0, 1]
  double tolerance = 1e-7;   // stop once the L1 change is at most this
  std::uint64_t max_iterations = 100;
};

struct RiskPropagationResult {
  std::vector<double> scores;  // one per node
  std::uint64_t iterations = 0;
  bool converged = true;
};

// Edges with an end at n or beyond are skipped; negative weights act as 0.
// Without a positive seed every score is 0 (0 iterations, converged).
RiskPropagationResult propagate_risk(std::uint64_t n, const std::vector<IndexedEdge>& edges,
                                     const std::vector<double>& seed, const RiskPropagationSettings& settings);

}  // namespace ov::compute
