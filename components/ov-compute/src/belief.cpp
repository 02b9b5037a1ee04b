#include "ov/compute/belief.hpp"

#include <cmath>
#include <string>

namespace ov::compute {

using ov::types::BeliefDistribution;

ov::Result<BeliefDistribution> conjugate_update(const BeliefDistribution& prior,
                                                const ConjugateEvidence& evidence) {
  if (const auto* beta = std::get_if<ov::types::BetaDist>(&prior.dist)) {
    if (const auto* c = std::get_if<BernoulliCounts>(&evidence)) {
      if (c->successes < 0 || c->failures < 0) return ov::Error("Bernoulli counts must be non-negative");
      return BeliefDistribution{ov::types::BetaDist{beta->alpha + c->successes, beta->beta + c->failures}};
    }
  }
  if (const auto* normal = std::get_if<ov::types::NormalDist>(&prior.dist)) {
    if (const auto* obs = std::get_if<NormalObservations>(&evidence)) {
      if (!(obs->variance > 0)) return ov::Error("known likelihood variance must be positive");
      if (!(normal->sigma > 0)) return ov::Error("prior std must be positive");
      const double n = static_cast<double>(obs->values.size());
      double s = 0;
      for (double x : obs->values) s += x;
      const double tau = 1.0 / (normal->sigma * normal->sigma);
      const double v = 1.0 / (n / obs->variance + tau);
      return BeliefDistribution{ov::types::NormalDist{(s / obs->variance + tau * normal->mu) * v, std::sqrt(v)}};
    }
  }
  return ov::Error("unsupported conjugate pair: Discriminant(" + std::to_string(prior.dist.index()) +
                   ") with the given evidence");
}

}  // namespace ov::compute
