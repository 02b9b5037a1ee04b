// State-space filters and mean-reversion estimators of the finance
// operations. Pure functions: no state between calls, safe on any thread;
// degenerate input gives the fixed results named at each function.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ov/compute/finance/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

// ---- scalar Kalman filters. A step whose innovation variance is not above
// 1e-18 in magnitude (or NaN) has gain 0 and keeps its prediction.

// Level x_t = f x_{t-1} + noise(q), observed as z = h x + noise(r).
KalmanTrack kalman_filter_1d(std::span<const double> observations, double f, double q, double h, double r,
                             double x0, double p0);
// Random-walk regression coefficient of asset on market returns, over the
// shorter of the two lists.
KalmanTrack kalman_beta(std::span<const double> market_returns, std::span<const double> asset_returns, double q,
                        double r, double beta0, double p0);
// Volatility per return from a filtered log-variance of ln(max(r^2, 1e-12));
// without log_var0 the start is the mean of the first 60 observations.
std::vector<double> kalman_volatility(std::span<const double> returns, double q, double r,
                                      std::optional<double> log_var0, double p0, double annualization);

// ---- least squares and the estimators built on it

struct OlsFit {
  std::vector<double> coefficients;
  std::vector<double> standard_errors;
  double residual_variance = 0;
};
// Ordinary least squares of y on the rows of `design` (k = first row's
// length columns). None when there are no rows, k >= n, or X'X is singular.
// Rows must hold k entries and y n entries (callers build both).
std::optional<OlsFit> ols_fit(const std::vector<std::vector<double>>& design, std::span<const double> y);

// Augmented Dickey-Fuller test with a constant and exactly max_lag lagged
// differences; response-surface critical values and an interpolated p-value.
AdfResult adf_test(std::span<const double> series, std::uint64_t max_lag);

// Ornstein-Uhlenbeck parameters from the AR(1) fit of the spread.
OuParams ou_calibrate(std::span<const double> spread, double dt);

// Entry and exit levels maximising profit per expected reversion time over
// the multiples 0.05 .. 3.00 of sigma_eq; reads theta, mu and sigma_eq.
OuThresholds ou_optimal_thresholds(const OuParams& ou, double cost);
// Expected time for the standardised OU process started at `a` to reach 0
// (reflecting at a), by a 50-point finite-difference solve.
double expected_reversion_time(double a, double theta);

// Largest n_states accepted by markov_transition_matrix and detect_regimes.
inline constexpr std::uint64_t kMaxStates = 4096;
// First-order transition probabilities with add-one smoothing; pairs with a
// state >= n_states are skipped. Refuses n_states above kMaxStates.
ov::Result<std::vector<std::vector<double>>> markov_transition_matrix(std::span<const std::uint64_t> states,
                                                                      std::uint64_t n_states);

}  // namespace ov::compute::finance
