#include "ov/compute/finance/signals.hpp"

#include <cmath>
#include <limits>

#include "common.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute::finance {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

std::vector<double> ewma(std::span<const double> values, std::uint64_t span) {
  std::vector<double> out;
  if (values.empty() || span == 0) return out;
  const double alpha = 2.0 / (double(span) + 1.0);
  out.reserve(values.size());
  out.push_back(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i) out.push_back(out.back() * (1.0 - alpha) + values[i] * alpha);
  return out;
}

std::vector<double> signal_decay(std::span<const double> signal, double half_life) {
  std::vector<double> out(signal.begin(), signal.end());
  if (out.empty()) return out;
  const double d = std::exp(-0.693 / half_life);
  for (std::size_t i = out.size() - 1; i-- > 0;) out[i] = out[i + 1] * d + signal[i];
  return out;
}

std::vector<double> combine_alphas(const std::vector<std::vector<double>>& signals, std::span<const double> weights) {
  if (signals.empty() || weights.empty()) return {};
  const std::size_t l = signals[0].size();
  std::vector<double> out(l, 0.0);
  for (std::size_t i = 0; i < std::min(signals.size(), weights.size()); ++i)
    for (std::size_t j = 0; j < std::min(signals[i].size(), l); ++j)
      if (std::isfinite(signals[i][j])) out[j] = signals[i][j] * weights[i] + out[j];
  return out;
}

std::vector<double> rolling_zscore(std::span<const double> values, std::uint64_t window) {
  const std::size_t n = values.size();
  if (n == 0 || window == 0) return {};
  std::vector<double> out(n, kNaN);
  if (window > n) return out;
  for (std::size_t i = window; i <= n; ++i) {
    const auto w = values.subspan(i - window, window);
    const double m = mean_of(w);
    double var = 0;
    for (double v : w) var += (v - m) * (v - m);
    const double sd = std::sqrt(var / double(window));
    out[i - 1] = sd > 1e-12 ? (values[i - 1] - m) / sd : 0.0;
  }
  return out;
}

std::vector<double> mean_reversion_signal(std::span<const double> values, std::uint64_t window) {
  std::vector<double> z = rolling_zscore(values, window);
  for (double& v : z) v = std::isfinite(v) ? -v : kNaN;
  return z;
}

std::vector<std::vector<double>> cross_sectional_rank(const std::vector<std::vector<double>>& cross_section) {
  if (cross_section.empty()) return {};
  const std::size_t rows = cross_section.size(), l = cross_section[0].size();
  std::vector<std::vector<double>> out(rows, std::vector<double>(l, 0.0));
  std::vector<std::pair<std::uint64_t, double>> column;
  for (std::size_t c = 0; c < l; ++c) {
    column.clear();
    for (std::size_t r = 0; r < rows; ++r)
      if (c < cross_section[r].size() && std::isfinite(cross_section[r][c]))
        column.emplace_back(r, cross_section[r][c]);
    const std::size_t k = column.size();
    if (k == 0) continue;
    sort_id_value_pairs(column);
    for (std::size_t p = 0; p < k; ++p) out[column[p].first][c] = k == 1 ? 0.5 : double(p) / double(k - 1);
  }
  return out;
}

double information_coefficient(std::span<const double> signal, std::span<const double> forward_returns) {
  const std::size_t n = std::min(signal.size(), forward_returns.size());
  if (n < 2) return 0.0;
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(signal[i]) && std::isfinite(forward_returns[i])) {
      xs.push_back(signal[i]);
      ys.push_back(forward_returns[i]);
    }
  }
  if (xs.size() < 2) return 0.0;
  const double mx = mean_of(xs), my = mean_of(ys);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
    syy += (ys[i] - my) * (ys[i] - my);
  }
  const double d = std::sqrt(sxx * syy);
  return d > 1e-12 ? sxy / d : 0.0;
}

std::vector<double> momentum(std::span<const double> prices, std::uint64_t lookback) {
  const std::size_t n = prices.size();
  std::vector<double> out(n, kNaN);
  if (lookback >= n) return out;
  for (std::size_t i = 0; i + lookback < n; ++i)
    if (std::abs(prices[i]) > 1e-12) out[i + lookback] = prices[i + lookback] / prices[i] - 1.0;
  return out;
}

}  // namespace ov::compute::finance
