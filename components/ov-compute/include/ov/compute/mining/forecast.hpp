// Forecasting one numeric series: ARIMA fitted by least squares (Hannan-
// Rissanen for a moving-average part), additive Holt-Winters (Holt's linear
// method without a usable season), and a classical decomposition whose trend
// is extrapolated linearly and whose season repeats. Every forecaster gives a
// point forecast and an interval of half-width sigma x z x sqrt(h). Pure:
// no random numbers, no hash order.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace ov::compute {

struct ArimaSpec {
  std::uint64_t p = 1, d = 1, q = 0;
};
struct HoltWintersSpec {
  std::uint64_t period = 0;  // below 2: no season
  double alpha = 0.3, beta = 0.1, gamma = 0.1;
};
struct StlSpec {
  std::uint64_t period = 0;
};
using ForecastSpec = std::variant<ArimaSpec, HoltWintersSpec, StlSpec>;

struct ForecastResult {
  std::vector<double> forecast, lower, upper;     // one per step ahead
  std::vector<double> trend, seasonal, residual;  // decomposition only, one per value
};

// Empty lists for an empty series or a zero horizon.
ForecastResult forecast_series(const std::vector<double>& values, const ForecastSpec& spec, std::uint64_t horizon,
                               double confidence);

// The two-sided normal critical value of a confidence in [0, 1); outside
// it (or NaN), the 95 % value 1.959963984540054.
double interval_z(double confidence);

ForecastResult holt_winters_forecast(const std::vector<double>& values, std::uint64_t period, double alpha,
                                     double beta, double gamma, std::uint64_t horizon, double confidence);
ForecastResult stl_forecast(const std::vector<double>& values, std::uint64_t period, std::uint64_t horizon,
                            double confidence);
ForecastResult arima_forecast(const std::vector<double>& values, std::uint64_t p, std::uint64_t d, std::uint64_t q,
                              std::uint64_t horizon, double confidence);

struct Decomposition {
  std::vector<double> trend, seasonal, residual;
};
Decomposition classical_decompose(const std::vector<double>& values, std::uint64_t period);
// NaN where the window does not fit; a copy of the series for a window below 2.
std::vector<double> centered_moving_average(const std::vector<double>& values, std::uint64_t window);

struct ArFit {
  double intercept = 0.0;
  std::vector<double> coefficients;
};
ArFit fit_ar_least_squares(const std::vector<double>& x, std::uint64_t k);
// Least squares through X^T X + 1e-8 I and Gauss-Jordan elimination; as many
// values as the first row has entries (missing entries of a row count 0).
std::vector<double> solve_normal_equations(const std::vector<std::vector<double>>& rows,
                                           const std::vector<double>& targets);

}  // namespace ov::compute
