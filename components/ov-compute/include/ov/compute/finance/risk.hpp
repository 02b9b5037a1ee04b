// Risk measures over simple periodic returns (252 periods a year); value at
// risk reports losses as positive numbers. Pure functions, safe on any
// thread; monte_carlo_var draws from the calling thread's own generator.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ov/compute/finance/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

// Minus the j-th smallest return, j = floor(N (1 - confidence)) saturated
// to [0, N-1]; 0 for no returns.
double historical_var(std::span<const double> returns, double confidence);
// Minus the mean of the k smallest returns, k = j raised to 1, capped at N.
double historical_cvar(std::span<const double> returns, double confidence);
// (peak - wealth) / peak after each return, the starting capital 1 a peak.
std::vector<double> drawdown_series(std::span<const double> returns);
// Root mean square shortfall below target over the returns below it.
double downside_deviation(std::span<const double> returns, double target);
RiskMetrics risk_metrics(std::span<const double> returns, double risk_free_rate);

inline constexpr std::uint64_t kMaxSimulations = 10'000'000;
// Value at risk of n_simulations Box-Muller normal draws; n_simulations
// above kMaxSimulations is refused.
ov::Result<double> monte_carlo_var(double mean, double std_dev, std::uint64_t n_simulations, double confidence);

// R - 1.65 sqrt(V) per shock s: expected returns scaled by 1 + s, the
// covariance by 1 + |s|. Shorter expected_returns or covariance rows than
// the weights are refused naming the field.
ov::Result<std::vector<double>> stress_test(std::span<const double> weights, std::span<const double> expected_returns,
                                            const std::vector<std::vector<double>>& cov_matrix,
                                            std::span<const double> shock_factors);

}  // namespace ov::compute::finance
