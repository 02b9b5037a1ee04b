// Causal impact of an intervention at a known position of a series: a
// before/after comparison, or a difference in differences against a control
// series, with a normal-approximation confidence. No randomness.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ov::compute {

struct CausalImpactResult {
  double pre_mean = 0;   // of the treated series
  double post_mean = 0;  // of the treated series
  double effect_size = 0;
  double relative_effect = 0;  // effect / pre_mean, 0 when pre_mean is 0
  double std_error = 0;
  double confidence = 0;  // 1 - two-sided p-value of effect / std_error
};

// The series splits at min(index, length): positions before it are "pre".
CausalImpactResult estimate_causal_impact_its(const std::vector<double>& series, std::uint64_t index);
// The control splits at the same index by its own length.
CausalImpactResult estimate_causal_impact_did(const std::vector<double>& treated, const std::vector<double>& control,
                                              std::uint64_t index);
// The shared tail: standard error from the treated segments' sample
// variances plus `extra_variance`, then confidence and relative effect.
CausalImpactResult build_causal_impact_result(double pre_mean, double post_mean, double effect,
                                              std::span<const double> pre, std::span<const double> post,
                                              double extra_variance);

}  // namespace ov::compute
