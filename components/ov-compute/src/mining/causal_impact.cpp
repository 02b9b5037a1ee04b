#include "ov/compute/mining/causal_impact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ov/compute/numeric.hpp"

namespace ov::compute {
namespace {

struct Segments {
  std::span<const double> pre, post;
};

Segments split(const std::vector<double>& s, std::uint64_t index) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(index, s.size()));
  std::span<const double> all(s);
  return {all.first(k), all.subspan(k)};
}

double mean(std::span<const double> v) {
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double sample_variance(std::span<const double> v) {
  if (v.size() < 2) return 0.0;
  const double m = mean(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return s / static_cast<double>(v.size() - 1);
}

double variance_of_mean(std::span<const double> v) {
  return sample_variance(v) / static_cast<double>(std::max<std::size_t>(v.size(), 1));
}

}  // namespace

CausalImpactResult build_causal_impact_result(double pre_mean, double post_mean, double effect,
                                              std::span<const double> pre, std::span<const double> post,
                                              double extra_variance) {
  const double v = extra_variance + (variance_of_mean(pre) + variance_of_mean(post));
  CausalImpactResult r;
  r.pre_mean = pre_mean;
  r.post_mean = post_mean;
  r.effect_size = effect;
  r.std_error = std::sqrt(v);
  double z;
  if (v > 0.0) z = std::fabs(effect / r.std_error);
  else z = effect != 0.0 || std::isnan(effect) ? std::numeric_limits<double>::infinity() : 0.0;
  const double p = std::clamp(1.0 - erf_approx(z / std::sqrt(2.0)), 0.0, 1.0);
  r.confidence = std::clamp(1.0 - p, 0.0, 1.0);
  r.relative_effect = pre_mean != 0.0 ? effect / pre_mean : 0.0;
  return r;
}

CausalImpactResult estimate_causal_impact_its(const std::vector<double>& series, std::uint64_t index) {
  const auto t = split(series, index);
  const double pre = mean(t.pre), post = mean(t.post);
  return build_causal_impact_result(pre, post, post - pre, t.pre, t.post, 0.0);
}

CausalImpactResult estimate_causal_impact_did(const std::vector<double>& treated, const std::vector<double>& control,
                                              std::uint64_t index) {
  const auto t = split(treated, index);
  const auto c = split(control, index);
  const double t_pre = mean(t.pre), t_post = mean(t.post);
  const double effect = (t_post - t_pre) - (mean(c.post) - mean(c.pre));
  const double extra = variance_of_mean(c.post) + variance_of_mean(c.pre);
  return build_causal_impact_result(t_pre, t_post, effect, t.pre, t.post, extra);
}

}  // namespace ov::compute
