#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ov/compute/finance/derivatives.hpp"
#include "ov/compute/finance/statespace.hpp"

namespace ov::compute::finance {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using V = std::vector<double>;

TEST(FinanceKalman, EdgeCasesOfTheThreeFilters) {
  EXPECT_TRUE(kalman_filter_1d({}, 1, 1, 1, 1, 0, 1).states.empty());
  EXPECT_TRUE(kalman_beta(V{1, 2}, {}, 1, 1, 0, 1).variances.empty());
  EXPECT_TRUE(kalman_volatility({}, 1, 1, std::nullopt, 1, 252).empty());

  const auto beta = kalman_beta(V{1, 2, 3, 4, 5}, V{1, 2, 3}, 0.1, 0.1, 0, 1);
  EXPECT_EQ(beta.states.size(), 3u);
  EXPECT_EQ(beta.variances.size(), 3u);

  // h = 0 and r = 0: S = 0, so no gain; the state only follows f.
  const auto level = kalman_filter_1d(V{9, 9, 9}, 2.0, 0.5, 0.0, 0.0, 1.0, 1.0);
  EXPECT_EQ(level.states, (V{2, 4, 8}));
  EXPECT_EQ(level.variances, (V{4.5, 18.5, 74.5}));

  // A market return of 0 with r = 0: beta stays, P becomes P + q.
  const auto still = kalman_beta(V{0}, V{5}, 0.25, 0.0, 0.7, 1.0);
  EXPECT_EQ(still.states, (V{0.7}));
  EXPECT_EQ(still.variances, (V{1.25}));
}

TEST(FinanceKalman, VolatilityStart) {
  // r huge: the gain is ~0, so the output shows the starting log-variance.
  const double big_r = 1e300;
  const double l0 = std::log(1e-12);  // a zero return is ln(1e-12), not -inf
  EXPECT_NEAR(kalman_volatility(V{0.0}, 0, big_r, std::nullopt, 1, 1)[0], std::sqrt(std::exp(l0)), 1e-18);

  V hundred(100, 0.1);
  for (int i = 60; i < 100; ++i) hundred[i] = 10.0;  // past the first 60: not in the start
  const double start = std::log(0.01);
  EXPECT_NEAR(kalman_volatility(hundred, 0, big_r, std::nullopt, 1, 4)[0], std::sqrt(std::exp(start) * 4), 1e-12);
  V ten = {0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2, 0.2};
  const double mixed = (5 * std::log(0.01) + 5 * std::log(0.04)) / 10;
  EXPECT_NEAR(kalman_volatility(ten, 0, big_r, std::nullopt, 1, 1)[0], std::sqrt(std::exp(mixed)), 1e-12);
  EXPECT_NEAR(kalman_volatility(ten, 0, big_r, 0.0, 1, 1)[0], 1.0, 1e-12);
  EXPECT_TRUE(std::isnan(kalman_volatility(ten, 0, 1, 0.0, 1, -1)[3]));
}

TEST(FinanceAdf, FixedAndRefusedFits) {
  const V ten = {1, 3, 2, 5, 4, 6, 5, 8, 7, 9};
  const AdfResult fixed = adf_test(ten, 7);
  EXPECT_EQ(fixed.statistic, 0.0);
  EXPECT_EQ(fixed.used_lag, 7u);
  EXPECT_EQ(fixed.n_obs, 0u);
  EXPECT_EQ(fixed.crit_1pct, -3.43);
  EXPECT_EQ(fixed.crit_5pct, -2.86);
  EXPECT_EQ(fixed.crit_10pct, -2.57);
  EXPECT_EQ(fixed.p_value_approx, 1.0);
  EXPECT_FALSE(fixed.stationary_1pct || fixed.stationary_5pct || fixed.stationary_10pct);
  EXPECT_EQ(adf_test(ten, UINT64_MAX).n_obs, 0u);

  // 9 values, lag 3: 5 rows for 5 columns, so the fit is refused.
  const AdfResult refused = adf_test(V(ten.begin(), ten.end() - 1), 3);
  EXPECT_EQ(refused.statistic, 0.0);
  EXPECT_EQ(refused.n_obs, 0u);
  EXPECT_NEAR(refused.crit_1pct, -26.75565, 1e-12);
  EXPECT_NEAR(refused.crit_5pct, -9.98584, 1e-12);
  EXPECT_NEAR(refused.crit_10pct, -6.91417, 1e-12);
  EXPECT_NEAR(refused.p_value_approx, 0.9, 1e-15);

  EXPECT_EQ(adf_test(ten, 3).n_obs, 6u);
}

TEST(FinanceOu, Calibration) {
  struct Case {
    const char* name;
    V spread;
    double dt;
    OuParams want;
  } cases[] = {
      {"one point", {5}, 1, {0, 5, 0, kInf, 0}},
      {"empty", {}, 1, {0, 0, 0, kInf, 0}},
      {"three points", {1, 2, 4}, 1, {1, 0, 0, std::log(2.0), 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OuParams got = ou_calibrate(c.spread, c.dt);
    EXPECT_EQ(got.theta, c.want.theta);
    EXPECT_EQ(got.mu, c.want.mu);
    EXPECT_EQ(got.sigma, c.want.sigma);
    EXPECT_DOUBLE_EQ(got.half_life, c.want.half_life);
    EXPECT_EQ(got.sigma_eq, c.want.sigma_eq);
  }
  // Alternating spread: negative slope, raw rate 1.
  EXPECT_NEAR(ou_calibrate(V{1, -1, 1.1, -0.9, 1, -1.2}, 0.5).theta, 2.0, 1e-12);
  // Explosive growth: slope clamped to 0.999999.
  EXPECT_NEAR(ou_calibrate(V{1, 2, 4, 8, 16, 32}, 1).theta, -std::log(0.999999), 1e-15);
}

TEST(FinanceOu, Thresholds) {
  auto flat = [](const OuThresholds& t, double mu, double sd) {
    EXPECT_EQ(t.z, 1.0);
    EXPECT_EQ(t.entry_long, mu - sd);
    EXPECT_EQ(t.entry_short, mu + sd);
    EXPECT_EQ(t.exit, mu);
    EXPECT_EQ(t.expected_return_per_unit_time, 0.0);
  };
  flat(ou_optimal_thresholds({0.5, 10, 1, 1, 0.0}, 0.01), 10, 0);
  flat(ou_optimal_thresholds({0.0, 10, 1, kInf, 2.0}, 0.01), 10, 2);
  flat(ou_optimal_thresholds({0.5, 10, 1, 1, 2.0}, 6.0), 10, 2);

  const OuThresholds t = ou_optimal_thresholds({0.5, 10, 1, 1, 2.0}, 0.1);
  EXPECT_GT(t.z, 0.05);
  EXPECT_LE(t.z, 3.0);
  EXPECT_GT(t.expected_return_per_unit_time, 0.0);
  EXPECT_DOUBLE_EQ(t.entry_short - 10, 10 - t.entry_long);
  // The reversion time grows with the distance from the mean.
  EXPECT_LT(expected_reversion_time(0.5, 1.0), expected_reversion_time(1.5, 1.0));
  EXPECT_GT(expected_reversion_time(0.5, 1.0), 0.0);
}

TEST(FinanceMarkov, TransitionMatrix) {
  using M = std::vector<V>;
  struct Case {
    std::vector<std::uint64_t> states;
    std::uint64_t k;
    M want;
  } cases[] = {
      {{0, 1, 1}, 2, {{1.0 / 3, 2.0 / 3}, {1.0 / 3, 2.0 / 3}}},
      {{0, 5, 1}, 2, {{0.5, 0.5}, {0.5, 0.5}}},
      {{}, 2, {{0.5, 0.5}, {0.5, 0.5}}},
      {{1}, 3, {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {1.0 / 3, 1.0 / 3, 1.0 / 3}}},
      {{0, 1}, 0, {}},
  };
  for (auto& c : cases) {
    auto got = markov_transition_matrix(c.states, c.k);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i)
      for (std::size_t j = 0; j < c.want[i].size(); ++j) EXPECT_DOUBLE_EQ((*got)[i][j], c.want[i][j]);
  }
  auto big = markov_transition_matrix(std::vector<std::uint64_t>{0}, 5000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "FinanceMarkovTransitionMatrix: n_states 5000 exceeds the limit of 4096");
}

TEST(FinanceSabr, ImpliedVolatility) {
  // At the money z = 0: alpha / P * C with P = f^(1 - beta).
  const double f = 100, t = 2, alpha = 0.3, beta = 0.5, rho = -0.2, nu = 0.4;
  const double p = std::pow(f, 1 - beta);
  const double c = 1 + t * ((1 - beta) * (1 - beta) / 24 * alpha * alpha / std::pow(f * f, 1 - beta) +
                            beta * rho * nu * alpha / (4 * p) + (2 - 3 * rho * rho) / 24 * nu * nu);
  EXPECT_DOUBLE_EQ(sabr_implied_vol(f, f, t, alpha, beta, rho, nu), alpha / p * c);
  for (auto [ff, k, a] : {std::tuple{0.0, 100.0, 0.3}, {100.0, -1.0, 0.3}, {100.0, 100.0, 0.0}})
    EXPECT_EQ(sabr_implied_vol(ff, k, 1, a, 0.5, 0, 0.4), 0.0);
  EXPECT_TRUE(sabr_smile(100, {}, 1, 0.3, 0.5, 0, 0.4).empty());
  const V strikes = {80, 100, 120};
  const V smile = sabr_smile(100, strikes, 1, 0.3, 0.5, -0.3, 0.4);
  for (std::size_t i = 0; i < strikes.size(); ++i)
    EXPECT_EQ(smile[i], sabr_implied_vol(100, strikes[i], 1, 0.3, 0.5, -0.3, 0.4));
}

TEST(FinanceSabr, Calibration) {
  auto empty = sabr_calibrate(100, 1, {}, V{0.2}, 0.7);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (SabrFit{0, 0.7, 0, 0, 0, false}));

  // A smile made by the model itself is fitted back closely.
  const V strikes = {70, 80, 90, 100, 110, 120, 130};
  const V vols = sabr_smile(100, strikes, 1.5, 2.0, 0.5, -0.3, 0.6);
  auto fit = sabr_calibrate(100, 1.5, strikes, vols, 0.5);
  ASSERT_TRUE(fit.ok());
  EXPECT_LT(fit->rmse, 1e-4);
  EXPECT_NEAR(fit->alpha, 2.0, 0.05);
  EXPECT_NEAR(fit->rho, -0.3, 0.05);
  EXPECT_NEAR(fit->nu, 0.6, 0.05);
  EXPECT_EQ(fit->beta, 0.5);

  for (auto [ff, k, m, field] :
       {std::tuple{NAN, 100.0, 0.2, "f"}, {100.0, INFINITY, 0.2, "strikes[0]"}, {100.0, 100.0, NAN, "market_vols[0]"}}) {
    auto bad = sabr_calibrate(ff, 1, V{k}, V{m}, 0.5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(), std::string("FinanceSabrCalibrate: ") + field + " is not a finite number");
  }
}

}  // namespace
}  // namespace ov::compute::finance
