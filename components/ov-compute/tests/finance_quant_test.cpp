#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "ov/compute/finance/quant.hpp"

namespace ov::compute::finance {
namespace {

using V = std::vector<double>;
using U = std::vector<std::uint64_t>;

TEST(FinanceFlow, OrderFlowImbalance) {
  EXPECT_EQ(*ofi_series(V{5}, V{1}, V{1}, V{2}, V{1}, 1.0), (V{0}));
  // Bid up 100 -> 101 with size 7: +7; ask unchanged 4 -> 6: -(6 - 4).
  EXPECT_EQ(*ofi_series(V{0, 1}, V{100, 101}, V{5, 7}, V{102, 102}, V{4, 6}, 10.0), (V{0, 5}));

  // Events e = [0, 1, 2, 4] via bid size changes at equal prices.
  const V px = {100, 100, 100, 100}, ask_px = {101, 101, 101, 101}, ask_sz = {1, 1, 1, 1};
  const V bid_sz = {0, 1, 3, 7};
  EXPECT_EQ(*ofi_series(V{0, 1, 2, 3}, px, bid_sz, ask_px, ask_sz, 1.5), (V{0, 1, 3, 6}));
  EXPECT_EQ(*ofi_series(V{0, 1, 2, 3}, px, bid_sz, ask_px, ask_sz, 0.0), (V{0, 1, 2, 4}));
  EXPECT_EQ(*ofi_series(V{0, 0, 0, 1}, px, bid_sz, ask_px, ask_sz, 0.0), (V{0, 1, 3, 4}));
  EXPECT_EQ(*ofi_series(V{0, 1, 2, 3}, px, bid_sz, ask_px, ask_sz, 1.0), (V{0, 1, 3, 6}));

  auto short_book = ofi_series(V{0, 1, 2, 3, 4}, V{1, 1, 1, 1, 1}, V{1, 1, 1}, V{1, 1, 1, 1, 1}, V{1, 1, 1, 1, 1}, 1);
  ASSERT_FALSE(short_book.ok());
  EXPECT_EQ(short_book.message(), "FinanceOfiSeries: bid_sz has 3 entries, ts has 5");
  auto negative = ofi_series(V{0, 1}, V{1, 1}, V{1, 1}, V{1, 1}, V{1, 1}, -1.0);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.message(), "FinanceOfiSeries: window_secs -1.0 is negative");
}

TEST(FinanceFlow, BookSnapshots) {
  EXPECT_EQ(*microprice_series(V{99, 99}, V{0, 1}, V{101, 101}, V{0, 3}), (V{100, 99.5}));
  auto short_sizes = microprice_series(V{99, 99}, V{0, 1}, V{101}, V{0, 3});
  ASSERT_FALSE(short_sizes.ok());
  EXPECT_EQ(short_sizes.message(), "FinanceMicropriceSeries: ask_px has 1 entries, bid_px has 2");

  EXPECT_EQ(order_book_imbalance(V{3, 0, 1, 1}, V{1, 0}), (V{0.5, 0}));

  const QueueImbalanceSeries q = queue_imbalance(V{3, 4, -2}, V{1, 4, NAN}, V{}, V{0, 2, 2});
  EXPECT_EQ(q.skew[0], -0.5);
  EXPECT_EQ(q.skew[1], 0.0);
  EXPECT_EQ(q.bid_fill_time, (V{3, 4, 0}));            // missing rates are 1; a negative queue is 0
  EXPECT_EQ(q.ask_fill_time, (V{1 / 1e-9, 2, 0}));      // a rate of 0 is 1e-9; a NaN queue is 0

  const V mid = {100, 110, 99, 99};
  const V w0 = realized_vol_tick(mid, 0), w1 = realized_vol_tick(mid, 1);
  EXPECT_EQ(w0, w1);
  EXPECT_EQ(w0[0], 0.0);
  EXPECT_NEAR(w0[1], std::log(1.1), 1e-15);
  EXPECT_NEAR(w0[2], std::abs(std::log(99.0 / 110)), 1e-15);
  const V w2 = realized_vol_tick(mid, 2);
  EXPECT_NEAR(w2[2], std::hypot(std::log(1.1), std::log(99.0 / 110)), 1e-15);
  EXPECT_EQ(realized_vol_tick(V{100, -1, 100}, 3), (V{0, 0, 0}));

  const auto flat = spread_reversion(V{1, 1, 1}, V{2, 2, 2}, 5);
  EXPECT_EQ(flat.zscore, (V{0, 0, 0}));
  const V bid = {1, 1, 1, 1}, ask = {2, 3, 2, 4};
  const auto r0 = spread_reversion(bid, ask, 0);
  EXPECT_EQ(r0.zscore, spread_reversion(bid, ask, 1).zscore);
  EXPECT_EQ(r0.zscore, spread_reversion(bid, ask, 2).zscore);
  EXPECT_EQ(r0.zscore, (V{0, 1, -1, 1}));
  EXPECT_EQ(r0.signal, (V{0, -1, 1, -1}));
}

TEST(FinanceEvents, HardimanBouchaud) {
  EXPECT_NEAR(*hardiman_bouchaud(V{0.5, 0.6, 0.7, 2.5}, 4, 4), 0.18350341907227397, 1e-15);
  EXPECT_EQ(*hardiman_bouchaud(V{0.5, 1.5, 2.5, 3.5}, 4, 4), 0.0);
  EXPECT_EQ(*hardiman_bouchaud(V{0.5, 0.6, 0.7}, 4, 1), 0.0);
  EXPECT_EQ(*hardiman_bouchaud(V{}, 4, 4), 0.0);
  EXPECT_FALSE(hardiman_bouchaud(V{1}, 4, kMaxWindows + 1).ok());
}

TEST(FinanceEvents, HawkesFit) {
  auto tiny = hawkes_mle(V{1.0}, 10, 100);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->beta, 1.0);
  EXPECT_TRUE(std::isinf(tiny->half_life_seconds));
  EXPECT_FALSE(tiny->converged);

  EXPECT_EQ(hawkes_neg_log_likelihood(-1, 0.5, 1, V{1}, 10), 1e10);
  EXPECT_EQ(hawkes_neg_log_likelihood(1, 1, 1, V{1}, 10), 1e10);  // alpha / beta >= 1
  EXPECT_EQ(hawkes_neg_log_likelihood(0.5, 0.1, 1, V{}, 10), 5.0);
  // One event: R = 0, so -ln mu plus the compensator.
  EXPECT_NEAR(hawkes_neg_log_likelihood(0.5, 0.2, 1, V{2}, 10), 5 + 0.2 * (1 - std::exp(-8)) - std::log(0.5), 1e-14);

  // Clustered events: the fit finds excitation, and a better likelihood than
  // a Poisson process with the same event count.
  V times;
  for (int burst = 0; burst < 20; ++burst)
    for (int k = 0; k < 5; ++k) times.push_back(burst * 10.0 + k * 0.05);
  auto fit = hawkes_mle(times, 200, 2000);
  ASSERT_TRUE(fit.ok());
  EXPECT_GT(fit->alpha, 0.0);
  EXPECT_LT(fit->branching_ratio, 1.0);
  EXPECT_DOUBLE_EQ(fit->half_life_seconds, 0.6931471805599453 / fit->beta);
  EXPECT_GT(fit->log_likelihood, -hawkes_neg_log_likelihood(100.0 / 200, 0, 1, times, 200));

  auto bad = hawkes_mle(V{1, NAN}, 10, 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "FinanceHawkesMle: times[1] is not a finite number");
  EXPECT_FALSE(hawkes_mle(V{1, 2}, INFINITY, 10).ok());
  EXPECT_FALSE(hawkes_mle(V{1, 2}, 10, kMaxFitIterations + 1).ok());
}

TEST(FinanceSizing, Kelly) {
  EXPECT_NEAR(*empirical_kelly(0.6, 1, {}, 100, 1), 0.2, 1e-15);
  EXPECT_EQ(*empirical_kelly(0.6, 0, V{0.1}, 100, 1), 0.0);
  EXPECT_EQ(*empirical_kelly(0.5, 1, V{0.1}, 100, 1), 0.0);
  EXPECT_NEAR(*empirical_kelly(0.6, 1, V{0.05, 0.05, 0.05}, 100, 1), 0.2, 1e-15);
  EXPECT_EQ(*empirical_kelly(0.6, 1, V{0, 0, 0}, 100, 1), 0.0);
  EXPECT_NEAR(*empirical_kelly(0.6, 1, V{0.5, -0.2}, 0, 1), 0.2, 1e-15);
  const V returns = {0.1, -0.05, 0.02, 0.07, -0.01};
  EXPECT_EQ(*empirical_kelly(0.6, 1, returns, 500, 42), *empirical_kelly(0.6, 1, returns, 500, 42));
  EXPECT_NE(*empirical_kelly(0.6, 1, returns, 500, 42), *empirical_kelly(0.6, 1, returns, 500, 43));
  EXPECT_FALSE(empirical_kelly(0.6, 1, returns, 10'000'001, 1).ok());

  struct Case {
    double alpha, beta, c;
    std::uint64_t n;
    double want;
  } cases[] = {
      {6, 4, 0.0, 16, 0.0}, {6, 4, 1.0, 16, 0.0}, {3, 3, 0.5, 32, 0.005},
      {6, 4, 0.5, 32, 0.2}, {6, 4, 0.4, 32, 0.335}, {6, 4, 0.5, 2, 0.2},
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(*bayesian_kelly(c.alpha, c.beta, c.c, c.n), c.want);
  auto many = bayesian_kelly(6, 4, 0.5, 1001);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.message(), "FinanceBayesianKelly: n_quadrature 1001 exceeds the limit of 1000");
}

TEST(FinanceSizing, BetaPosterior) {
  const CredibleInterval uniform = posterior_credible_interval(1, 1, 0.05);
  EXPECT_NEAR(uniform.lower, 0.025, 1e-9);
  EXPECT_NEAR(uniform.upper, 0.975, 1e-9);
  const CredibleInterval two = posterior_credible_interval(2, 2, 0.1);
  EXPECT_NEAR(two.lower, 0.13535036, 1e-8);
  EXPECT_NEAR(two.upper, 0.86464964, 1e-8);
  EXPECT_EQ(posterior_credible_interval(2, 3, 0).lower, 0.0);
  EXPECT_EQ(posterior_credible_interval(2, 3, 0).upper, 1.0);
  const CredibleInterval median = posterior_credible_interval(2, 3, 1);
  EXPECT_EQ(median.lower, median.upper);

  EXPECT_NEAR(ln_gamma(1), 0, 1e-15);
  EXPECT_NEAR(ln_gamma(2), 0, 1e-15);
  EXPECT_NEAR(ln_gamma(0.5), 0.5723649429247001, 1e-14);
  EXPECT_NEAR(ln_gamma(10), std::log(362880.0), 1e-13);
}

TEST(FinanceBacktest, PurgedCpcv) {
  EXPECT_TRUE(purged_cpcv(10, 5, 0, 0, 0)->empty());
  EXPECT_TRUE(purged_cpcv(10, 5, 6, 0, 0)->empty());
  EXPECT_TRUE(purged_cpcv(0, 5, 2, 0, 0)->empty());

  auto splits = purged_cpcv(10, 5, 2, 1, 1);
  ASSERT_TRUE(splits.ok());
  ASSERT_EQ(splits->size(), 10u);
  EXPECT_EQ((*splits)[0].train, (U{5, 6, 7, 8, 9}));
  EXPECT_EQ((*splits)[0].test, (U{0, 1, 2, 3}));
  EXPECT_EQ((*splits)[1].train, (U{7, 8, 9}));
  EXPECT_EQ((*splits)[1].test, (U{0, 1, 4, 5}));
  EXPECT_EQ((*splits)[9].train, (U{0, 1, 2, 3, 4}));
  EXPECT_EQ((*splits)[9].test, (U{6, 7, 8, 9}));

  auto three = purged_cpcv(7, 3, 1, 0, 0);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].test, (U{0, 1}));
  EXPECT_EQ((*three)[1].test, (U{2, 3}));
  EXPECT_EQ((*three)[2].test, (U{4, 5, 6}));
  EXPECT_EQ((*three)[2].train, (U{0, 1, 2, 3}));

  // More groups than samples: every group but the last is empty.
  auto sparse = purged_cpcv(3, 5, 1, 0, 0);
  ASSERT_EQ(sparse->size(), 5u);
  EXPECT_TRUE((*sparse)[0].test.empty());
  EXPECT_EQ((*sparse)[4].test, (U{0, 1, 2}));

  auto huge = purged_cpcv(1000, 40, 20, 0, 0);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.message().find("FinancePurgedCpcv: "), std::string::npos);
}

TEST(FinanceBacktest, DeflatedSharpeAndOverfitting) {
  const V returns = {0.01, -0.02, 0.03, 0.0, 0.01};
  EXPECT_NEAR(deflated_sharpe(2.0, 10, returns), 0.85876, 5e-6);
  EXPECT_EQ(deflated_sharpe(2.0, 10, V{0.01, 0.02, 0.03}), 0.0);
  EXPECT_EQ(deflated_sharpe(2.0, 0, returns), 0.0);
  EXPECT_NEAR(deflated_sharpe(0.5, 1, returns), 1.0, 1e-15);


  using M = std::vector<V>;
  EXPECT_EQ(*probability_backtest_overfit(M{{1, 2}}, M{{1, 2}, {3, 4}}), 0.0);
  EXPECT_EQ(*probability_backtest_overfit(M{{1}, {2}}, M{{1}, {2}}), 0.0);
  // Split 0: in-sample best (index 1) ranks last out of sample -> overfit.
  // Split 1: in-sample best (index 2) ranks first -> not overfit.
  EXPECT_EQ(*probability_backtest_overfit(M{{1, 3, 2}, {1, 2, 3}}, M{{5, 1, 9}, {1, 2, 3}}), 0.5);
  auto short_row = probability_backtest_overfit(M{{1, 3, 2}, {1, 2}}, M{{5, 1, 9}, {1, 2, 3}});
  ASSERT_FALSE(short_row.ok());
  EXPECT_EQ(short_row.message(), "FinanceProbabilityBacktestOverfit: insample row 1 has 2 entries, insample row 0 has 3");

  EXPECT_NEAR(*effective_independent_n(M{{1, 2, 3, 4}, {1, 2, 3, 4}}), 1.0, 1e-12);
  EXPECT_NEAR(*effective_independent_n(M{{1, -1, 1, -1}, {1, 1, -1, -1}}), 2.0, 1e-12);
  EXPECT_NEAR(*effective_independent_n(M{{1, 2, 3, 4}, {5, 5, 5, 5}}), 2.0, 1e-12);
  // Correlations [[1, 0, r], [0, 1, r], [r, r, 1]] with r = 1/sqrt 2: the
  // eigenvalues 2, 1, 0 give 9 / 5 (the rotations must zero the pivots).
  EXPECT_NEAR(*effective_independent_n(M{{1, -1, 1, -1}, {1, 1, -1, -1}, {1, 0, 0, -1}}), 1.8, 1e-9);
  EXPECT_EQ(*effective_independent_n(M{{1, 2, 3}}), 1.0);
  EXPECT_EQ(*effective_independent_n(M{{1}, {2, 3}, {4}}), 3.0);
  EXPECT_EQ(*effective_independent_n(M{}), 0.0);
  auto empty_row = effective_independent_n(M{{1, 2}, {}});
  ASSERT_FALSE(empty_row.ok());
  EXPECT_EQ(empty_row.message(), "FinanceEffectiveIndependentN: returns_matrix row 1 is empty");
}

TEST(FinanceInformedFlow, Measures) {
  EXPECT_DOUBLE_EQ(vpin_pm(V{60}, V{40}, V{0.5}), 0.4);
  EXPECT_EQ(vpin_pm({}, {}, {}), 0.0);
  EXPECT_DOUBLE_EQ(vpin_pm(V{60, 0}, V{40, 0}, V{0.5, 0.5}), 0.2);  // an empty bucket still counts
  EXPECT_NEAR(vpin_pm(V{1}, V{0}, V{0}), 1 / std::sqrt(1e-9 * (1 - 1e-9)), 1e-3);

  EXPECT_DOUBLE_EQ(kyle_lambda_estimate(V{1, 2, 3}, V{2, 4, 6}), 0.5);
  EXPECT_EQ(kyle_lambda_estimate(V{1, 2, 3}, V{2, 2, 2}), 0.0);
  EXPECT_DOUBLE_EQ(kyle_lambda_estimate(V{1, 2, 3, 9, 9}, V{2, 4, 6}), 0.5);

  const SurveillanceRisk s = surveillance_risk(V{60}, V{40}, V{0.5}, V{2, -2, 0, 0}, {}, 1);
  EXPECT_EQ(s.kyle_lambda, 0.0);
  EXPECT_DOUBLE_EQ(s.informed_share, 0.4);
  EXPECT_DOUBLE_EQ(s.detection_hazard, 1.0);
  EXPECT_DOUBLE_EQ(s.cumulative_suspicion, 2.0);
  EXPECT_DOUBLE_EQ(s.stealth_ratio, 1.5);
  EXPECT_NEAR(s.legal_risk_score, 0.354343694, 1e-9);
  const SurveillanceRisk own = surveillance_risk(V{60}, V{40}, V{0.5}, V{2, -2, 0, 0}, {}, 0);
  EXPECT_DOUBLE_EQ(own.detection_hazard, 1.0 / std::sqrt(2.0));
  const SurveillanceRisk none = surveillance_risk(V{60}, V{40}, V{0.5}, {}, {}, 0);
  EXPECT_EQ(none.detection_hazard, 0.0);
  EXPECT_DOUBLE_EQ(none.legal_risk_score, 1 / (1 + std::exp(2.0)));

  const QuoteSet q = logit_quotes(0.5, 0, 0, 1, 1, 1, 0);
  EXPECT_NEAR(q.half_spread, 2 * std::log(2.0), 1e-15);
  EXPECT_NEAR(q.bid, 0.2, 1e-15);
  EXPECT_NEAR(q.ask, 0.8, 1e-15);
  EXPECT_EQ(q.reservation, 0.5);
  EXPECT_FALSE(q.withdraw);
  const QuoteSet long_inv = logit_quotes(0.5, 10, 0.1, 1, 1, 1, 0);
  EXPECT_LT(long_inv.reservation, 0.5);
  EXPECT_LT(long_inv.bid, q.bid);
  EXPECT_TRUE(logit_quotes(0.5, 10, 0.1, 1, 1, 1, 1).withdraw);
  EXPECT_NEAR(logit_quotes(0, 0, 0, 1, 1, 1, 0).reservation, 1e-6, 1e-18);
  EXPECT_NEAR(logit_quotes(1, 0, 0, 1, 1, 1, 0).reservation, 0.999999, 1e-12);
}

TEST(FinanceCombination, DieboldMarianoAndGate) {
  V a, zeros(10, 0.0);
  for (int i = 1; i <= 10; ++i) a.push_back(i);
  EXPECT_EQ(diebold_mariano(V(a.begin(), a.end() - 1), zeros, 1), (DmResult{0, 1, false}));
  const DmResult h1 = diebold_mariano(a, zeros, 1);
  EXPECT_NEAR(h1.statistic, 6.0553007, 1e-7);
  EXPECT_FALSE(h1.a_better);
  EXPECT_NEAR(diebold_mariano(a, zeros, 3).statistic, 4.0750058, 1e-7);
  EXPECT_TRUE(std::isfinite(diebold_mariano(a, zeros, UINT64_MAX).statistic));  // the lag loop stops at m
  EXPECT_EQ(diebold_mariano(a, a, 1), (DmResult{0, 1, false}));
  const DmResult even = diebold_mariano(V{1, -1, 1, -1, 1, -1, 1, -1, 1, -1}, zeros, 1);
  EXPECT_EQ(even.statistic, 0.0);
  EXPECT_NEAR(even.p_value, 0.999999999, 1e-9);

  EXPECT_EQ(convergence_gate(V{0.9, 0.8, -0.9, 0.1}, 0.5, 2), (GateVerdict{2, 4, 0.5, 1, true}));
  EXPECT_EQ(convergence_gate(V{0.9, -0.9}, 0.5, 1), (GateVerdict{1, 2, 0.5, 1, true}));
  EXPECT_EQ(convergence_gate(V{-0.9, -0.9, 0.6}, 0.5, 3), (GateVerdict{2, 3, 2.0 / 3, -1, false}));
  EXPECT_EQ(convergence_gate({}, 0.5, 0), (GateVerdict{0, 0, 0, 0, false}));
  EXPECT_EQ(convergence_gate(V{NAN, 0.1}, 0.5, 0), (GateVerdict{0, 2, 0, 0, false}));
}

TEST(FinanceCombination, AlphaWeights) {
  using M = std::vector<V>;
  auto w = alpha_combination_engine(M{{1, -1, 1, -1}, {2, -2, 2, -2}}, 1);
  ASSERT_TRUE(w.ok());
  EXPECT_NEAR((*w)[0], -2.0 / 3, 1e-15);
  EXPECT_NEAR((*w)[1], -1.0 / 3, 1e-15);
  EXPECT_EQ(*alpha_combination_engine(M{{1, 2}, {3, 4}, {5, 6}}, 1), (V{1.0 / 3, 1.0 / 3, 1.0 / 3}));
  EXPECT_TRUE(alpha_combination_engine(M{}, 1)->empty());
  // lookback 0 uses the last period; beyond T, all of them.
  EXPECT_EQ(*alpha_combination_engine(M{{1, -1, 1, -1}, {2, -2, 2, -2}}, 0), *w);
  auto all = alpha_combination_engine(M{{1, -1, 1, -1}, {2, -2, 2, 0}}, 99);
  ASSERT_TRUE(all.ok());
  auto short_row = alpha_combination_engine(M{{1, -1, 1, -1}, {2, -2}}, 1);
  ASSERT_FALSE(short_row.ok());
  EXPECT_EQ(short_row.message(),
            "FinanceAlphaCombinationEngine: returns_matrix row 1 has 2 entries, returns_matrix row 0 has 4");
}

}  // namespace
}  // namespace ov::compute::finance
