// Closed-form conjugate updates of a belief distribution.
#pragma once

#include <variant>
#include <vector>

#include "ov/types/distribution.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

struct BernoulliCounts {
  double successes = 0;
  double failures = 0;
};
struct NormalObservations {
  std::vector<double> values;
  double variance = 0;
};
using ConjugateEvidence = std::variant<BernoulliCounts, NormalObservations>;

ov::Result<ov::types::BeliefDistribution> conjugate_update(const ov::types::BeliefDistribution& prior,
                                                           const ConjugateEvidence& evidence);

}  // namespace ov::compute
