#include "ov/compute/datascience/training.hpp"

#include <algorithm>
#include <cmath>

namespace ov::compute {

AdamStepResult adam_step(const std::vector<double>& params, const std::vector<double>& grads,
                         const std::vector<double>& m, const std::vector<double>& v, double lr, double beta1,
                         double beta2, double eps, std::uint64_t t) {
  const std::size_t n = params.size();
  if (n == 0 || grads.size() != n) return {params, m, v};
  const double tau = static_cast<double>(std::max<std::uint64_t>(t, 1));
  const double c1 = 1.0 - std::pow(beta1, tau), c2 = 1.0 - std::pow(beta2, tau);
  AdamStepResult r{params, std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double m0 = m.size() == n ? m[i] : 0.0;
    const double v0 = v.size() == n ? v[i] : 0.0;
    r.m[i] = (1.0 - beta1) * grads[i] + m0 * beta1;
    r.v[i] = v0 * beta2 + ((1.0 - beta2) * grads[i]) * grads[i];
    r.params[i] = params[i] - ((r.m[i] / c1) * lr) / (std::sqrt(r.v[i] / c2) + eps);
  }
  return r;
}

std::vector<double> sgd_step(const std::vector<double>& params, const std::vector<double>& grads, double lr) {
  if (params.size() != grads.size()) return params;
  std::vector<double> out(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) out[i] = params[i] - grads[i] * lr;
  return out;
}

}  // namespace ov::compute
