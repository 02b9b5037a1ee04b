#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ov/compute/finance/risk.hpp"

namespace ov::compute::finance {
namespace {

using V = std::vector<double>;

TEST(FinanceRisk, TailMeasures) {
  const V three = {0.02, -0.05, 0.01};
  struct Case {
    double confidence;
    double var, cvar;
  } cases[] = {
      {0.95, 0.05, 0.05},                       // j = floor(0.15) = 0
      {1.2, 0.05, 0.05},                        // negative index saturates to 0
      {-5.0, -0.02, (0.05 - 0.01 - 0.02) / 3},  // index past the end is capped
      {0.0, -0.02, (0.05 - 0.01 - 0.02) / 3},   // k = 3: the mean of all three
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.confidence);
    EXPECT_DOUBLE_EQ(historical_var(three, c.confidence), c.var);
    EXPECT_DOUBLE_EQ(historical_cvar(three, c.confidence), c.cvar);
  }
  EXPECT_EQ(three, (V{0.02, -0.05, 0.01}));  // the caller's list is not reordered
  EXPECT_EQ(historical_var({}, 0.95), 0.0);
  EXPECT_EQ(historical_cvar({}, 0.95), 0.0);

  // 100 returns at 0.9: 100 * (1 - 0.9) is 9.999999999999998, so index 9.
  V hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(-(100 - i) / 1000.0);
  EXPECT_DOUBLE_EQ(historical_var(hundred, 0.9), 0.091);
  EXPECT_DOUBLE_EQ(historical_var(hundred, 0.95), 0.095);
  EXPECT_NEAR(historical_cvar(hundred, 0.95), (0.1 + 0.099 + 0.098 + 0.097 + 0.096) / 5, 1e-15);
  // NaN returns sort without harm.
  EXPECT_NO_FATAL_FAILURE(historical_var(V{NAN, 0.1, NAN, -0.2, NAN}, 0.5));
}

TEST(FinanceRisk, DrawdownsAndDownside) {
  const V dd = drawdown_series(V{0.1, -0.5, 0.2});
  ASSERT_EQ(dd.size(), 3u);
  EXPECT_EQ(dd[0], 0.0);
  EXPECT_NEAR(dd[1], 0.5, 1e-15);
  EXPECT_NEAR(dd[2], 0.4, 1e-15);
  EXPECT_NEAR(drawdown_series(V{-0.1})[0], 0.1, 1e-15);
  EXPECT_TRUE(drawdown_series({}).empty());

  EXPECT_NEAR(downside_deviation(V{0.01, -0.02, -0.04}, 0.0), std::sqrt(0.001), 1e-15);
  EXPECT_EQ(downside_deviation(V{0.01, 0.02}, 0.0), 0.0);
  EXPECT_EQ(downside_deviation({}, 0.0), 0.0);
}

TEST(FinanceRisk, Metrics) {
  EXPECT_EQ(risk_metrics({}, 0.02), RiskMetrics{});
  const RiskMetrics one = risk_metrics(V{-0.03}, 0.0);
  EXPECT_EQ(one.volatility, 0.0);
  for (double v : {one.var_95, one.var_99, one.cvar_95, one.cvar_99}) EXPECT_DOUBLE_EQ(v, 0.03);

  const RiskMetrics up = risk_metrics(V{0.01, 0.02, 0.03}, 0.0);
  EXPECT_EQ(up.max_drawdown, 0.0);
  EXPECT_EQ(up.calmar_ratio, 0.0);
  EXPECT_EQ(up.downside_deviation, 0.0);
  EXPECT_EQ(up.sortino_ratio, 0.0);
  EXPECT_NEAR(up.volatility, 0.01 * std::sqrt(252.0), 1e-15);

  const V r = {0.01, -0.02, 0.015, -0.01};
  const RiskMetrics m = risk_metrics(r, 0.0252);
  const double mean = -0.005 / 4;
  EXPECT_NEAR(m.downside_deviation, downside_deviation(r, 0.0252 / 252), 1e-18);
  EXPECT_NEAR(m.sortino_ratio, (252 * mean - 0.0252) / (std::sqrt(252.0) * m.downside_deviation), 1e-12);
  EXPECT_NEAR(m.max_drawdown, 0.02, 1e-15);  // from the peak 1.01 down to 0.9898
  EXPECT_GT(m.max_drawdown, 0.0);
  EXPECT_NEAR(m.calmar_ratio, 252 * mean / m.max_drawdown, 1e-12);
}

TEST(FinanceRisk, MonteCarlo) {
  EXPECT_EQ(*monte_carlo_var(0.01, 0.02, 0, 0.95), 0.0);
  EXPECT_EQ(*monte_carlo_var(0.01, 0.0, 1000, 0.95), -0.01);
  // 1.645 standard deviations below the mean, within sampling error.
  auto var = monte_carlo_var(0.0, 1.0, 200000, 0.95);
  ASSERT_TRUE(var.ok());
  EXPECT_NEAR(*var, 1.6449, 0.02);
  EXPECT_NE(*monte_carlo_var(0.0, 1.0, 1000, 0.95), *monte_carlo_var(0.0, 1.0, 1000, 0.95));
  auto big = monte_carlo_var(0.0, 1.0, 10'000'001, 0.95);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "FinanceMonteCarloVar: n_simulations 10000001 exceeds the limit of 10000000");
}

TEST(FinanceRisk, StressTest) {
  const V w = {0.5, 0.5};
  const V mu = {0.1, 0.2};
  const std::vector<V> cov = {{0.04, 0.01}, {0.01, 0.09}};
  const double base_v = 0.25 * 0.04 + 0.25 * 0.01 * 2 + 0.25 * 0.09;
  auto got = stress_test(w, mu, cov, V{-0.2, 0.2});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_NEAR((*got)[0], 0.15 * 0.8 - 1.65 * std::sqrt(base_v * 1.2), 1e-15);
  EXPECT_NEAR((*got)[1], 0.15 * 1.2 - 1.65 * std::sqrt(base_v * 1.2), 1e-15);

  EXPECT_TRUE(stress_test(w, mu, cov, {})->empty());
  EXPECT_EQ(*stress_test({}, mu, cov, V{0.1, 0.2}), (V{0, 0}));
  struct Bad {
    V mu;
    std::vector<V> cov;
    const char* error;
  } bad[] = {
      {{0.1}, cov, "FinanceStressTest: expected_returns has 1 entries, weights has 2"},
      {mu, {{0.04, 0.01}}, "FinanceStressTest: cov_matrix has 1 entries, weights has 2"},
      {mu, {{0.04, 0.01}, {0.01}}, "FinanceStressTest: cov_matrix row 1 has 1 entries, weights has 2"},
  };
  for (auto& b : bad) {
    auto r = stress_test(w, b.mu, b.cov, V{0.1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), b.error);
  }
}

}  // namespace
}  // namespace ov::compute::finance
