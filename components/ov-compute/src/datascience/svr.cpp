#include "ov/compute/datascience/svr.hpp"

#include <algorithm>
#include <cmath>

#include "ov/compute/datascience/chacha.hpp"

namespace ov::compute {
namespace {

double kernel_value(bool linear, double gamma, std::span<const double> a, std::span<const double> b) {
  if (!linear) return std::exp(-gamma * squared_row_distance(a, b));
  const std::size_t m = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < m; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

double svr_decision(const ov::method::FittedModelSvr& model, std::span<const double> row) {
  const bool linear = model.kernel == "linear";
  const std::size_t m = std::min(model.support_vectors.size(), model.dual_coef.size());
  double s = model.intercept;
  for (std::size_t j = 0; j < m; ++j)
    s += model.dual_coef[j] * kernel_value(linear, model.gamma, row, model.support_vectors[j]);
  return s;
}

Result<ov::method::FittedModel> fit_svr(const FeatureRows& x, const std::vector<double>& y,
                                        const ov::method::EstimatorParams& params) {
  const std::size_t n = x.size(), p = n ? x.front().size() : 0;
  ov::method::FittedModelSvr out;
  out.kernel = params.kernel.value_or("rbf");
  out.gamma = params.gamma.value_or(p > 0 ? 1.0 / static_cast<double>(p) : 1.0);
  if (n == 0) return ov::method::FittedModel::make_Svr(std::move(out));
  OV_TRY(check_pairwise_rows("svr", n));
  const double C = params.C.value_or(1.0), eps = params.epsilon.value_or(0.1);
  if (!(C >= 0.0)) return make_error("fit_estimator: C must be a number at least 0");
  const std::uint64_t max_iter = params.max_iter.value_or(1000);
  const double tol = params.tol.value_or(0.001);
  const bool linear = out.kernel == "linear";
  std::vector<double> K(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) K[i * n + j] = K[j * n + i] = kernel_value(linear, out.gamma, x[i], x[j]);

  std::vector<double> beta(n, 0.0);
  double b = 0.0;
  // start + the sum over non-zero coefficients of beta_k K[k][i], k ascending.
  const auto weighted = [&](double start, std::size_t i) {
    double s = start;
    for (std::size_t k = 0; k < n; ++k)
      if (beta[k] != 0.0) s += beta[k] * K[k * n + i];
    return s;
  };
  const auto sign = [](double v) { return std::signbit(v) ? -1.0 : 1.0; };
  ChaCha8Rng rng(params.random_state.value_or(0) + 7);
  for (std::uint64_t pass = 0; pass < max_iter; ++pass) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t j = static_cast<std::size_t>(rng.below(n));
      if (j == i) j = i + 1 == n ? 0 : i + 1;
      const double ei = weighted(b, i) - y[i];
      const double ej = weighted(b, j) - y[j];
      const double eta = K[i * n + i] + K[j * n + j] - 2.0 * K[i * n + j];
      if (eta <= 1e-12) continue;
      double next_i = beta[i] + ((ej + eps * sign(beta[j])) - (ei + eps * sign(beta[i]))) / eta;
      next_i = std::min(C, std::max(-C, next_i));
      const double sum = beta[i] + beta[j];
      double next_j = sum - next_i;
      if (next_j > C) {
        next_j = C;
        next_i = sum - C;
      } else if (next_j < -C) {
        next_j = -C;
        next_i = sum + C;
      }
      const double delta = std::fabs(next_i - beta[i]);
      if (delta > 1e-12) {
        beta[i] = next_i;
        beta[j] = next_j;
        largest = std::max(largest, delta);
      }
    }
    double bias_sum = 0.0;
    std::size_t free_rows = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = std::fabs(beta[k]);
      if (!(a > 1e-8 && a < C - 1e-8)) continue;
      bias_sum += y[k] - (beta[k] > 0.0 ? 1.0 : -1.0) * eps - weighted(0.0, k);
      ++free_rows;
    }
    if (free_rows > 0) b = bias_sum / static_cast<double>(free_rows);
    if (largest < tol) break;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!(std::fabs(beta[k]) > 1e-8)) continue;
    out.support_vectors.push_back(x[k]);
    out.dual_coef.push_back(beta[k]);
  }
  out.intercept = b;
  return ov::method::FittedModel::make_Svr(std::move(out));
}

}  // namespace ov::compute
