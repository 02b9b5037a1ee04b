#include "ov/compute/finance/risk.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "common.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute::finance {

namespace {

constexpr double kPeriods = 252.0;

std::vector<double> sorted_copy(std::span<const double> returns) {
  std::vector<double> v(returns.begin(), returns.end());
  sort_f64_ascending(v);
  return v;
}

std::uint64_t tail_index(std::size_t n, double confidence) {
  return saturating_index(std::floor(double(n) * (1.0 - confidence)));
}

// The calling thread's generator, seeded once from the kernel's entropy
// source; requests on different threads draw independent streams.
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 gen = [] {
    std::uint32_t seed[8];
    std::size_t got = 0;
    while (got < sizeof seed) {
      ssize_t n = ::getrandom(reinterpret_cast<char*>(seed) + got, sizeof seed - got, 0);
      if (n > 0) got += std::size_t(n);
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937_64(seq);
  }();
  return gen;
}

double unit_uniform(std::mt19937_64& gen) { return double(gen() >> 11) * 0x1.0p-53; }

}  // namespace

double historical_var(std::span<const double> returns, double confidence) {
  if (returns.empty()) return 0.0;
  const auto sorted = sorted_copy(returns);
  const std::uint64_t j = std::min<std::uint64_t>(tail_index(sorted.size(), confidence), sorted.size() - 1);
  return -sorted[j];
}

double historical_cvar(std::span<const double> returns, double confidence) {
  if (returns.empty()) return 0.0;
  const auto sorted = sorted_copy(returns);
  std::uint64_t k = tail_index(sorted.size(), confidence);
  k = std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), sorted.size());
  double sum = 0;
  for (std::uint64_t i = 0; i < k; ++i) sum += sorted[i];
  return -sum / double(k);
}

std::vector<double> drawdown_series(std::span<const double> returns) {
  std::vector<double> out;
  out.reserve(returns.size());
  double wealth = 1.0, peak = 1.0;
  for (double r : returns) {
    wealth = wealth * (1.0 + r);
    peak = std::fmax(peak, wealth);
    out.push_back((peak - wealth) / peak);
  }
  return out;
}

double downside_deviation(std::span<const double> returns, double target) {
  double sum = 0;
  std::size_t count = 0;
  for (double r : returns) {
    if (r < target) {
      sum += (r - target) * (r - target);
      ++count;
    }
  }
  return count == 0 ? 0.0 : std::sqrt(sum / double(count));
}

RiskMetrics risk_metrics(std::span<const double> returns, double risk_free_rate) {
  RiskMetrics out{};
  const std::size_t n = returns.size();
  if (n == 0) return out;
  const double m = mean_of(returns);
  double s = 0;
  for (double r : returns) s += (r - m) * (r - m);
  out.var_95 = historical_var(returns, 0.95);
  out.var_99 = historical_var(returns, 0.99);
  out.cvar_95 = historical_cvar(returns, 0.95);
  out.cvar_99 = historical_cvar(returns, 0.99);
  for (double d : drawdown_series(returns)) out.max_drawdown = std::fmax(out.max_drawdown, d);
  out.volatility = std::sqrt(s / double(std::max<std::size_t>(n - 1, 1))) * std::sqrt(kPeriods);
  out.downside_deviation = downside_deviation(returns, risk_free_rate / kPeriods);
  out.sortino_ratio = out.downside_deviation > 0
                          ? (kPeriods * m - risk_free_rate) / (std::sqrt(kPeriods) * out.downside_deviation)
                          : 0.0;
  out.calmar_ratio = out.max_drawdown > 0 ? kPeriods * m / out.max_drawdown : 0.0;
  return out;
}

ov::Result<double> monte_carlo_var(double mean, double std_dev, std::uint64_t n_simulations, double confidence) {
  if (n_simulations > kMaxSimulations)
    return over_limit("FinanceMonteCarloVar", "n_simulations", n_simulations, kMaxSimulations);
  if (n_simulations == 0) return 0.0;
  std::mt19937_64& gen = thread_generator();
  std::vector<double> samples;
  samples.reserve(n_simulations);
  for (std::uint64_t i = 0; i < n_simulations; ++i) {
    const double u1 = unit_uniform(gen);
    const double u2 = unit_uniform(gen);
    samples.push_back(mean + std_dev * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
  }
  sort_f64_ascending(samples);
  const std::uint64_t j = std::min<std::uint64_t>(tail_index(samples.size(), confidence), samples.size() - 1);
  return -samples[j];
}

ov::Result<std::vector<double>> stress_test(std::span<const double> weights, std::span<const double> expected_returns,
                                            const std::vector<std::vector<double>>& cov_matrix,
                                            std::span<const double> shock_factors) {
  constexpr std::string_view kOp = "FinanceStressTest";
  std::vector<double> out;
  if (shock_factors.empty()) return out;
  const std::size_t n = weights.size();
  if (n == 0) return std::vector<double>(shock_factors.size(), 0.0);
  if (expected_returns.size() < n) return short_list(kOp, "expected_returns", expected_returns.size(), "weights", n);
  if (cov_matrix.size() < n) return short_list(kOp, "cov_matrix", cov_matrix.size(), "weights", n);
  for (std::size_t l = 0; l < n; ++l)
    if (cov_matrix[l].size() < n)
      return short_list(kOp, "cov_matrix row " + std::to_string(l), cov_matrix[l].size(), "weights", n);
  out.reserve(shock_factors.size());
  for (double s : shock_factors) {
    double r = 0;
    for (std::size_t i = 0; i < n; ++i) r += weights[i] * expected_returns[i] * (1.0 + s);
    double v = 0;
    for (std::size_t l = 0; l < n; ++l)
      for (std::size_t m = 0; m < n; ++m) v += weights[m] * weights[l] * cov_matrix[l][m] * (1.0 + std::abs(s));
    out.push_back(r - 1.65 * std::sqrt(v));
  }
  return out;
}

}  // namespace ov::compute::finance
