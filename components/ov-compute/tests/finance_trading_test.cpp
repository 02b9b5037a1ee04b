#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ov/compute/finance/exchange.hpp"
#include "ov/compute/finance/optimizer.hpp"

namespace ov::compute::finance {
namespace {

using V = std::vector<double>;
using M = std::vector<V>;

Order order(std::string id, std::string side, double price, double qty) {
  return Order{std::move(id), std::move(side), price, qty, 0};
}

TEST(FinanceMatching, Book) {
  struct Case {
    const char* name;
    std::vector<Order> orders;
    std::vector<Fill> fills;
  } cases[] = {
      {"empty", {}, {}},
      {"only buys", {order("b1", "buy", 100, 1), order("b2", "buy", 101, 1)}, {}},
      {"partial then rest",
       {order("s1", "sell", 100, 10), order("b1", "buy", 101, 4), order("b2", "buy", 100, 10),
        order("s2", "sell", 100, 5)},
       {{"b1", 100, 4, "buy"}, {"b2", 100, 6, "buy"}, {"s2", 100, 4, "sell"}}},
      {"equal prices fill in arrival order",
       {order("a", "sell", 100, 1), order("b", "sell", 100, 5), order("c", "sell", 99, 1), order("x", "buy", 100, 2.5)},
       {{"x", 99, 1, "buy"}, {"x", 100, 1, "buy"}, {"x", 100, 0.5, "buy"}}},
      {"one tick below does not trade", {order("a", "sell", 100, 1), order("x", "buy", 99.99, 1)}, {}},
      {"side is case-sensitive", {order("a", "sell", 100, 1), order("x", "Buy", 101, 1), order("y", "hold", 101, 1)}, {}},
      {"sell walks bids from the highest",
       {order("b1", "buy", 98, 2), order("b2", "buy", 99, 2), order("s", "sell", 97, 3)},
       {{"s", 99, 2, "sell"}, {"s", 98, 1, "sell"}}},
      {"no quantity never trades or rests", {order("s", "sell", 100, 0), order("b", "buy", 100, 1)}, {}},
      {"a NaN quantity takes every crossing order",
       {order("s1", "sell", 100, 2), order("s2", "sell", 101, 3), order("b", "buy", 102, NAN), order("b2", "buy", 102, 1)},
       {{"b", 100, 2, "buy"}, {"b", 101, 3, "buy"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = match_orders(c.orders);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.fills);
  }
  auto nan_price = match_orders(std::vector<Order>{order("a", "sell", 100, 1), order("b", "buy", NAN, 1)});
  ASSERT_FALSE(nan_price.ok());
  EXPECT_EQ(nan_price.message(), "FinanceMatchOrders: orders[1].price is not a number");
}

TEST(FinanceMatching, Schedules) {
  auto twap = twap_schedule(100, 4, 1000, 60);
  ASSERT_TRUE(twap.ok());
  EXPECT_EQ(*twap, (std::vector<ScheduleSlice>{{1000, 25}, {1060, 25}, {1120, 25}, {1180, 25}}));
  EXPECT_TRUE(twap_schedule(100, 0, 0, 1)->empty());
  EXPECT_EQ((*twap_schedule(1, 2, UINT64_MAX, 1))[1].first, 0u);  // times wrap modulo 2^64
  auto many = twap_schedule(1, 1'000'001, 0, 1);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.message(), "FinanceTwap: n_slices 1000001 exceeds the limit of 1000000");

  EXPECT_EQ(vwap_schedule(90, V{1, 2, 0}, 10, 5), (std::vector<ScheduleSlice>{{10, 30}, {15, 60}, {20, 0}}));
  EXPECT_EQ(vwap_schedule(90, V{0, 0, 0}, 10, 5), (std::vector<ScheduleSlice>{{10, 30}, {15, 30}, {20, 30}}));
  EXPECT_EQ(vwap_schedule(90, V{1, -2, 0}, 10, 5), (std::vector<ScheduleSlice>{{10, 30}, {15, 30}, {20, 30}}));
  EXPECT_TRUE(vwap_schedule(90, {}, 10, 5).empty());
}

TEST(FinanceMatching, PairsZscore) {
  auto all_nan = [](const V& v) { return std::all_of(v.begin(), v.end(), [](double x) { return std::isnan(x); }); };
  EXPECT_TRUE(all_nan(pairs_zscore(V{1, 2, 3}, V{1, 2, 3}, 1)));
  EXPECT_TRUE(all_nan(pairs_zscore(V{1, 2, 3}, V{1, 2, 3}, 4)));
  // Constant b: beta = 1, so the spread is a - b - alpha.
  const V z = pairs_zscore(V{1, 2, 4, 3}, V{5, 5, 5, 5}, 3);
  ASSERT_EQ(z.size(), 4u);
  EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[1]));
  const double m = 7.0 / 3, sd = std::sqrt(((1 - m) * (1 - m) + (2 - m) * (2 - m) + (4 - m) * (4 - m)) / 3);
  EXPECT_NEAR(z[2], (4 - m) / sd, 1e-12);
  // b = 2a exactly: every spread is 0, so the z-score is 0.
  EXPECT_EQ(pairs_zscore(V{1, 2, 3, 5}, V{2, 4, 6, 10}, 2)[3], 0.0);
}

TEST(FinancePortfolio, EmptyAndSingleAsset) {
  for (auto [got, method] : {std::pair{optimize_portfolio_mvo({}, {}, 0, std::nullopt, std::nullopt), "mvo"},
                             {risk_parity_weights({}), "risk_parity"},
                             {black_litterman_weights({}, {}, {}, {}, 0.05, 2.5), "black_litterman"},
                             {efficient_frontier_weights({}, {}, 0.1), "efficient_frontier_target"}}) {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (PortfolioWeights{{}, 0, 0, 0, method}));
  }
  auto one = optimize_portfolio_mvo(V{0.1}, M{{0.04}}, 0.0, std::nullopt, std::nullopt);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->weights, (V{1.0}));
  EXPECT_DOUBLE_EQ(one->expected_return, 0.1);
  EXPECT_DOUBLE_EQ(one->expected_volatility, 0.2);
  EXPECT_EQ(one->method, "mvo_gradient_descent");
  // A budget the bounds cannot hold: the final division still sums to 1.
  EXPECT_EQ(optimize_portfolio_mvo(V{0.1}, M{{0.04}}, 0.0, std::nullopt, 0.5)->weights, (V{1.0}));
}

TEST(FinancePortfolio, Errors) {
  struct Case {
    const char* name;
    ov::Result<PortfolioWeights> got;
    const char* error;
  } cases[] = {
      {"bounds reversed", optimize_portfolio_mvo(V{0.1, 0.2}, M{{1, 0}, {0, 1}}, 0, 0.6, 0.4),
       "FinanceOptimizePortfolio: min_weight 0.6 and max_weight 0.4 do not form a range"},
      {"bound NaN", optimize_portfolio_mvo(V{0.1, 0.2}, M{{1, 0}, {0, 1}}, 0, NAN, std::nullopt),
       "FinanceOptimizePortfolio: min_weight NaN and max_weight 1.0 do not form a range"},
      {"short covariance", optimize_portfolio_mvo(V{0.1, 0.2}, M{{1, 0}}, 0, std::nullopt, std::nullopt),
       "FinanceOptimizePortfolio: cov_matrix has 1 entries, expected_returns has 2"},
      {"short covariance row", efficient_frontier_weights(V{0.1, 0.2}, M{{1, 0}, {0}}, 0.1),
       "FinanceEfficientFrontier: cov_matrix row 1 has 1 entries, expected_returns has 2"},
      {"risk parity row without its diagonal", risk_parity_weights(M{{1, 0}, {0}}),
       "FinanceRiskParity: cov_matrix row 1 has 1 entries, cov_matrix has 2"},
      {"short pick matrix", black_litterman_weights(V{0.5, 0.5}, M{{1, 0}, {0, 1}}, V{0.1, 0.2}, M{{1, 0}}, 0.05, 2.5),
       "FinanceBlackLitterman: pick_matrix has 1 entries, views has 2"},
      {"short pick row", black_litterman_weights(V{0.5, 0.5}, M{{1, 0}, {0, 1}}, V{0.1}, M{{1}}, 0.05, 2.5),
       "FinanceBlackLitterman: pick_matrix row 0 has 1 entries, market_weights has 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.message(), c.error);
  }
}

TEST(FinancePortfolio, Weights) {
  const M diag = {{0.04, 0, 0}, {0, 0.09, 0}, {0, 0, 0.16}};
  auto rp = risk_parity_weights(diag);
  ASSERT_TRUE(rp.ok());
  // Inverse volatility: 1/0.2 : 1/0.3 : 1/0.4, which already has equal contributions.
  const double s = 5 + 10.0 / 3 + 2.5;
  EXPECT_NEAR(rp->weights[0], 5 / s, 1e-12);
  EXPECT_NEAR(rp->weights[1], (10.0 / 3) / s, 1e-12);
  EXPECT_NEAR(rp->weights[2], 2.5 / s, 1e-12);
  EXPECT_EQ(rp->expected_return, 0.0);
  EXPECT_EQ(rp->method, "risk_parity");

  const V mu = {0.05, 0.1, 0.2};
  auto ef = efficient_frontier_weights(mu, diag, 10.0);
  ASSERT_TRUE(ef.ok());
  EXPECT_NEAR(ef->weights[2], 1.0, 1e-12);
  double sum = 0;
  for (double w : ef->weights) {
    EXPECT_GE(w, 0.0);
    sum += w;
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);

  auto mvo = optimize_portfolio_mvo(mu, diag, 0.01, std::nullopt, std::nullopt);
  ASSERT_TRUE(mvo.ok());
  sum = 0;
  for (double w : mvo->weights) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(mvo->sharpe_ratio, (mvo->expected_return - 0.01) / mvo->expected_volatility, 1e-12);
  EXPECT_GT(mvo->sharpe_ratio, ((mu[0] + mu[1] + mu[2]) / 3 - 0.01) / std::sqrt((0.04 + 0.09 + 0.16) / 9));

  // Without views Black-Litterman is MVO on the equilibrium returns.
  const V wm = {0.3, 0.3, 0.4};
  V pi = {2.5 * (0.04 * 0.3), 2.5 * (0.09 * 0.3), 2.5 * (0.16 * 0.4)};
  auto bl = black_litterman_weights(wm, diag, {}, {}, 0.05, 2.5);
  auto ref = optimize_portfolio_mvo(pi, diag, 0.0, std::nullopt, std::nullopt);
  ASSERT_TRUE(bl.ok() && ref.ok());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(bl->weights[i], ref->weights[i], 1e-12);
  EXPECT_EQ(bl->method, "black_litterman");
  // A strong view on asset 0 raises its weight; a zero covariance still works.
  auto viewed = black_litterman_weights(wm, diag, V{0.5}, M{{1, 0, 0}}, 0.05, 2.5);
  ASSERT_TRUE(viewed.ok());
  EXPECT_GT(viewed->weights[0], bl->weights[0]);
  EXPECT_TRUE(black_litterman_weights(wm, M(3, V(3, 0.0)), V{0.5}, M{{1, 0, 0}}, 0.05, 2.5).ok());

  // A covariance giving the final weights a negative variance: NaN volatility.
  auto neg = optimize_portfolio_mvo(V{0.1, 0.1}, M{{-1, 0}, {0, -1}}, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(neg.ok());
  EXPECT_TRUE(std::isnan(neg->expected_volatility));
  EXPECT_EQ(neg->sharpe_ratio, 0.0);
}

}  // namespace
}  // namespace ov::compute::finance
