#include <algorithm>
#include <cmath>
#include <string>

#include "common.hpp"
#include "ov/compute/finance/quant.hpp"
#include "ov/compute/numeric.hpp"

namespace ov::compute::finance {

DmResult diebold_mariano(std::span<const double> losses_a, std::span<const double> losses_b, std::uint64_t h) {
  const std::size_t m = std::min(losses_a.size(), losses_b.size());
  if (m <= 9) return DmResult{0.0, 1.0, false};
  std::vector<double> d(m);
  for (std::size_t i = 0; i < m; ++i) d[i] = losses_a[i] - losses_b[i];
  const double mean = mean_of(d);
  auto autocov = [&](std::size_t j) {
    double s = 0;
    for (std::size_t l = 0; l + j < m; ++l) s += (d[l] - mean) * (d[l + j] - mean);
    return s / double(m);
  };
  double v = autocov(0);
  // Lags at or beyond m have no pairs and add nothing, so the loop stops at
  // m whatever h asks.
  for (std::uint64_t j = 1; j < h && j < m; ++j) v += 2.0 * (1.0 - double(j) / double(h)) * autocov(j);
  if (v / double(m) <= 0) return DmResult{0.0, 1.0, mean < 0};
  const double dm = mean / std::sqrt(v / double(m));
  return DmResult{dm, 2.0 * (1.0 - normal_cdf_approx(std::abs(dm))), dm < 0};
}

GateVerdict convergence_gate(std::span<const double> strengths, double strong_threshold, std::uint64_t min_agree) {
  std::uint64_t up = 0, down = 0;
  for (double s : strengths) {
    if (s >= strong_threshold) ++up;
    if (s <= -strong_threshold) ++down;
  }
  GateVerdict out;
  if (up >= down) {
    out.agree = up;
    out.direction = up > 0 ? 1 : 0;
  } else {
    out.agree = down;
    out.direction = -1;
  }
  out.total = strengths.size();
  out.fraction = out.total == 0 ? 0.0 : double(out.agree) / double(out.total);
  out.pass = out.agree > 0 && out.agree >= min_agree;
  return out;
}

ov::Result<std::vector<double>> alpha_combination_engine(const Matrix& rows, std::uint64_t lookback) {
  const std::size_t n = rows.size();
  if (n == 0) return std::vector<double>{};
  const std::size_t t = rows[0].size();
  if (t <= 2) return std::vector<double>(n, 1.0 / double(n));
  for (std::size_t i = 0; i < n; ++i)
    if (rows[i].size() < t)
      return short_list("FinanceAlphaCombinationEngine", "returns_matrix row " + std::to_string(i), rows[i].size(),
                        "returns_matrix row 0", t);
  std::vector<double> mean(n), sigma(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A longer row keeps its extra entries in the sums; the divisor stays T.
    double sum = 0;
    for (double x : rows[i]) sum += x;
    mean[i] = sum / double(t);
    double var = 0;
    for (double x : rows[i]) var += (x - mean[i]) * (x - mean[i]);
    sigma[i] = std::fmax(std::sqrt(var / double(t)), 1e-12);
  }
  std::vector<std::vector<double>> y(n, std::vector<double>(t)), lambda(n, std::vector<double>(t));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < t; ++k) y[i][k] = (rows[i][k] - mean[i]) / sigma[i];
  for (std::size_t k = 0; k < t; ++k) {
    double col = 0;
    for (std::size_t j = 0; j < n; ++j) col += y[j][k];
    for (std::size_t i = 0; i < n; ++i) lambda[i][k] = y[i][k] - col / double(n);
  }
  const std::size_t u = std::max<std::size_t>(std::min<std::uint64_t>(t, lookback), 1);
  std::vector<double> e(n), s(n);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (std::size_t k = t - u; k < rows[i].size(); ++k) sum += rows[i][k];
    e[i] = sum / double(u) / sigma[i];
    double ls = 0;
    for (double x : lambda[i]) ls += x;
    s[i] = ls / double(t);
  }
  const double s_mean = mean_of(s), e_mean = mean_of(e);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num += (s[i] - s_mean) * (e[i] - e_mean);
    den += (s[i] - s_mean) * (s[i] - s_mean);
  }
  const double beta = den > 1e-12 ? num / den : 0.0;
  std::vector<double> w(n);
  double gross = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = (e[i] - beta * s[i]) / sigma[i];
    gross += std::abs(w[i]);
  }
  if (gross > 1e-12)
    for (double& x : w) x /= gross;
  return w;
}

}  // namespace ov::compute::finance
