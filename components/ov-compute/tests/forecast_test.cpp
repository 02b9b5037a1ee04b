#include "ov/compute/mining/forecast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ov/compute/louvain.hpp"
#include "ov/compute/numeric.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Forecast, EmptyAndFlatCases) {
  for (const ForecastSpec& spec : {ForecastSpec{ArimaSpec{}}, ForecastSpec{HoltWintersSpec{}}, ForecastSpec{StlSpec{}}}) {
    const auto none = forecast_series({1, 2, 3}, spec, 0, 0.95);
    EXPECT_TRUE(none.forecast.empty() && none.lower.empty() && none.upper.empty() && none.trend.empty());
    const auto single = forecast_series({5}, spec, 3, 0.95);
    EXPECT_EQ(single.forecast, (std::vector<double>{5, 5, 5}));
    EXPECT_EQ(single.lower, single.forecast);
    EXPECT_EQ(single.upper, single.forecast);
  }
  const auto stl = forecast_series({5}, StlSpec{0}, 3, 0.95);
  EXPECT_EQ(stl.trend, std::vector<double>{5});
  EXPECT_EQ(stl.seasonal, std::vector<double>{0});
  EXPECT_EQ(stl.residual, std::vector<double>{0});
}

TEST(Forecast, CriticalValue) {
  for (double c : {1.0, -0.5, kNaN}) EXPECT_EQ(interval_z(c), 1.959963984540054) << c;
  EXPECT_EQ(interval_z(0.0), 0.0);
  EXPECT_NEAR(interval_z(0.95), 1.95996398612, 1e-10);
  EXPECT_EQ(normal_quantile(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(normal_quantile(1.0), std::numeric_limits<double>::infinity());
  if (!testing::python_has("scipy")) GTEST_SKIP() << "python3-scipy missing";
  std::vector<double> ps;
  for (double p : {1e-10, 0.001, 0.02, 0.02425, 0.1, 0.3, 0.5, 0.7, 0.97575, 0.98, 0.999, 1 - 1e-10}) ps.push_back(p);
  const auto expected = testing::run_python(R"PY(
import json, sys
from scipy.stats import norm
json.dump([float(norm.ppf(p)) for p in json.load(open(sys.argv[1]))], open(sys.argv[2], "w"))
)PY",
                                            ps);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const double want = (*expected)[i].get<double>();
    EXPECT_NEAR(normal_quantile(ps[i]), want, std::fabs(want) * 1.2e-9 + 1e-15) << ps[i];
  }
}

TEST(Forecast, HoltWinters) {
  std::vector<double> line;
  for (int t = 0; t < 10; ++t) line.push_back(2.0 * t + 1.0);
  const auto hw = holt_winters_forecast(line, 0, 0.3, 0.1, 0.1, 3, 0.95);
  ASSERT_EQ(hw.forecast.size(), 3u);
  for (std::size_t h = 0; h < 3; ++h) {
    EXPECT_NEAR(hw.forecast[h], 21.0 + 2.0 * static_cast<double>(h), 1e-9);
    EXPECT_NEAR(hw.upper[h] - hw.lower[h], 0.0, 1e-9);
  }
  // Period 4 needs eight values for a season.
  const std::vector<double> wave = {1, 5, 2, 8, 1, 5, 2, 8};
  const auto seven = holt_winters_forecast({wave.begin(), wave.begin() + 7}, 4, 0.3, 0.1, 0.1, 4, 0.95);
  const auto eight = holt_winters_forecast(wave, 4, 0.3, 0.1, 0.1, 4, 0.95);
  EXPECT_LT(eight.forecast[3] - eight.forecast[2], 7.0);
  EXPECT_GT(eight.forecast[3] - eight.forecast[2], 3.0);  // the season repeats
  EXPECT_NEAR(seven.forecast[3] - seven.forecast[2], seven.forecast[1] - seven.forecast[0], 1e-9);  // a line
  // Confidence 0 gives zero-width intervals even with residuals.
  const auto zero = holt_winters_forecast(wave, 0, 0.3, 0.1, 0.1, 2, 0.0);
  EXPECT_EQ(zero.lower, zero.forecast);
}

TEST(Forecast, Decomposition) {
  std::vector<double> ten;
  for (int t = 0; t < 10; ++t) ten.push_back(t * t);
  const auto long_period = stl_forecast(ten, 12, 2, 0.95);
  for (double v : long_period.trend) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(long_period.seasonal, std::vector<double>(10, 0.0));
  EXPECT_EQ(long_period.residual, std::vector<double>(10, 0.0));
  EXPECT_EQ(long_period.forecast, (std::vector<double>{81, 81}));
  EXPECT_EQ(long_period.lower, long_period.forecast);

  const auto line = stl_forecast({1, 3, 5, 7}, 1, 2, 0.95);
  EXPECT_EQ(line.forecast, (std::vector<double>{9, 11}));
  EXPECT_EQ(line.upper, line.forecast);

  // Window 3 over seven values: the ends repeat the nearest defined average.
  const auto parts = classical_decompose({1, 2, 3, 4, 5, 6, 7}, 3);
  EXPECT_EQ(parts.trend.front(), parts.trend[1]);
  EXPECT_EQ(parts.trend.back(), parts.trend[5]);
  const auto even = centered_moving_average({1, 2, 3, 4, 5}, 2);
  EXPECT_TRUE(std::isnan(even[0]));
  EXPECT_DOUBLE_EQ(even[1], 0.5 * (1.5 + 2.5));
  EXPECT_TRUE(std::isnan(even[4]));
}

TEST(Forecast, Arima) {
  const auto seven = arima_forecast({7}, 2, 1, 1, 3, 0.95);
  EXPECT_EQ(seven.forecast, (std::vector<double>{7, 7, 7}));
  EXPECT_EQ(seven.lower, seven.forecast);
  const auto two = arima_forecast({3, 5}, 1, 1, 0, 2, 0.95);
  EXPECT_EQ(two.forecast, (std::vector<double>{5, 5}));

  const auto mean = arima_forecast({1, 2, 3, 4}, 0, 0, 0, 2, 0.95);
  EXPECT_EQ(mean.forecast, (std::vector<double>{2.5, 2.5}));
  const double sigma = std::sqrt(1.25), z = interval_z(0.95);
  EXPECT_NEAR(mean.upper[0] - mean.forecast[0], sigma * z, 1e-12);
  EXPECT_NEAR(mean.upper[1] - mean.forecast[1], sigma * z * std::sqrt(2.0), 1e-12);

  const auto trend = arima_forecast({1, 2, 3, 4, 5}, 1, 1, 0, 3, 0.95);
  for (std::size_t h = 0; h < 3; ++h) {
    EXPECT_NEAR(trend.forecast[h], 6.0 + static_cast<double>(h), 1e-7);
    EXPECT_NEAR(trend.upper[h] - trend.lower[h], 0.0, 1e-6);
  }
  // Too many differences stop at one value: the flat forecast.
  EXPECT_EQ(arima_forecast({1, 4, 9}, 1, 5, 0, 2, 0.95).forecast, (std::vector<double>{9, 9}));
  // A moving-average part too short for the second stage forecasts like q = 0.
  const std::vector<double> short_series = {1, 3, 2, 5, 4, 6};
  EXPECT_EQ(arima_forecast(short_series, 1, 0, 2, 3, 0.95).forecast,
            arima_forecast(short_series, 1, 0, 0, 3, 0.95).forecast);
}

TEST(Forecast, ArimaMovingAverageRunsAndRepeats) {
  SplitMix64 rng(17);
  std::vector<double> series;
  double prev_noise = 0, value = 0;
  for (int t = 0; t < 200; ++t) {
    const double noise = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 - 0.5;
    value = 0.6 * value + noise + 0.4 * prev_noise;
    prev_noise = noise;
    series.push_back(value);
  }
  const auto a = arima_forecast(series, 1, 0, 1, 5, 0.9);
  const auto b = arima_forecast(series, 1, 0, 1, 5, 0.9);
  EXPECT_EQ(a.forecast, b.forecast);
  for (std::size_t h = 0; h < 5; ++h) EXPECT_LT(a.lower[h], a.upper[h]);
}

TEST(Forecast, AutoregressionMatchesStatsmodels) {
  if (!testing::python_has("statsmodels")) GTEST_SKIP() << "python3-statsmodels missing";
  SplitMix64 rng(23);
  std::vector<double> series;
  double a = 0, b = 0;
  for (int t = 0; t < 300; ++t) {
    const double x = 0.5 * a - 0.3 * b + 1.0 + static_cast<double>(rng.next() >> 11) * 0x1.0p-53;
    b = a;
    a = x;
    series.push_back(x);
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import numpy as np
from statsmodels.tsa.ar_model import AutoReg
y = np.array(json.load(open(sys.argv[1])))
json.dump([AutoReg(y, lags=k, trend="c").fit().params.tolist() for k in (1, 2, 3)], open(sys.argv[2], "w"))
)PY",
                                            series);
  ASSERT_TRUE(expected.has_value());
  for (std::uint64_t k = 1; k <= 3; ++k) {
    const auto fit = fit_ar_least_squares(series, k);
    const auto want = (*expected)[k - 1].get<std::vector<double>>();
    EXPECT_NEAR(fit.intercept, want[0], 1e-6) << k;
    for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(fit.coefficients[j], want[j + 1], 1e-6) << k;
  }
}

}  // namespace
}  // namespace ov::compute
