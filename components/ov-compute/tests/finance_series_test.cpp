#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ov/compute/finance/forensic.hpp"
#include "ov/compute/finance/regime.hpp"
#include "ov/compute/finance/screen.hpp"
#include "ov/compute/finance/signals.hpp"

namespace ov::compute::finance {
namespace {

using V = std::vector<double>;
using M = std::vector<V>;

bool same(const V& a, const V& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::abs(a[i] - b[i]) > 1e-12) return false;
  return true;
}
constexpr double N = std::numeric_limits<double>::quiet_NaN();

TEST(FinanceRegimes, EdgeCases) {
  for (auto fit : {detect_regimes({}, 3, 10, 1e-6), detect_regimes(V{1, 2}, 0, 10, 1e-6)}) {
    ASSERT_TRUE(fit.ok());
    EXPECT_TRUE(fit->states.empty() && fit->means.empty() && fit->transition_matrix.empty());
    EXPECT_EQ(fit->log_likelihood, 0.0);
    EXPECT_EQ(fit->n_iterations, 0u);
  }
  const V x = {1, 2, 3, 10, 11, 12};
  auto initial = detect_regimes(x, 2, 0, 1e-6);
  ASSERT_TRUE(initial.ok());
  EXPECT_EQ(initial->means, (V{2, 10}));  // sorted[floor(0.25 * 5)] and sorted[floor(0.75 * 5)]
  EXPECT_EQ(initial->initial_probs, (V{0.5, 0.5}));
  EXPECT_EQ(initial->transition_matrix, (M{{0.5, 0.5}, {0.5, 0.5}}));
  EXPECT_TRUE(std::isinf(initial->log_likelihood) && initial->log_likelihood < 0);
  EXPECT_EQ(initial->n_iterations, 0u);

  auto one = detect_regimes(V{4.0}, 3, 5, 0);
  ASSERT_TRUE(one.ok());
  for (const auto& row : one->transition_matrix)
    for (double p : row) EXPECT_NEAR(p, 1.0 / 3, 1e-15);

  auto single = detect_regimes(x, 1, 5, 1e-9);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->states, (std::vector<std::uint64_t>(6, 0)));
  EXPECT_EQ(single->initial_probs, (V{1.0}));
  EXPECT_EQ(single->transition_matrix, (M{{1.0}}));
  EXPECT_NEAR(single->means[0], 6.5, 1e-12);

  auto flat = detect_regimes(V{5, 5, 5}, 2, 0, 0);
  EXPECT_EQ(flat->stds, (V{1e-8, 1e-8}));

  auto refused = detect_regimes(V{1}, 5000, 1, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "FinanceDetectRegimes: n_states 5000 exceeds the limit of 4096");
  EXPECT_FALSE(detect_regimes(V{1}, 2, 1'000'001, 0).ok());
  EXPECT_FALSE(detect_regimes(V(5000, 1.0), 4096, 1, 0).ok());
}

TEST(FinanceRegimes, TwoClearRegimes) {
  V x;
  for (int i = 0; i < 40; ++i) x.push_back((i % 2 ? 0.1 : -0.1) + (i < 20 ? 0.0 : 5.0));
  auto fit = detect_regimes(x, 2, 100, 1e-9);
  ASSERT_TRUE(fit.ok());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(fit->states[i], i < 20 ? 0u : 1u) << i;
  EXPECT_NEAR(fit->means[0], 0.0, 1e-6);
  EXPECT_NEAR(fit->means[1], 5.0, 1e-6);
  EXPECT_GE(fit->n_iterations, 2u);
  EXPECT_LT(fit->n_iterations, 100u);
  EXPECT_TRUE(std::isfinite(fit->log_likelihood));
  // tol <= 0 never stops early.
  EXPECT_EQ(detect_regimes(x, 2, 7, 0)->n_iterations, 7u);
}

TEST(FinanceSignals, Transforms) {
  EXPECT_EQ(ewma(V{1, 5, 2}, 1), (V{1, 5, 2}));
  EXPECT_TRUE(ewma(V{1, 5, 2}, 0).empty());
  EXPECT_EQ(ewma(V{1, 4}, 2), (V{1, 1 * (1 - 2.0 / 3) + 4 * (2.0 / 3)}));

  EXPECT_TRUE(same(signal_decay(V{1, 1, 1}, 0.693 / std::log(2.0)), V{1.75, 1.5, 1}));
  EXPECT_EQ(signal_decay(V{1, 2}, 0), (V{1, 2}));

  EXPECT_EQ(combine_alphas(M{{1, N, 3}}, V{2}), (V{2, 0, 6}));
  EXPECT_EQ(combine_alphas(M{{1, 2}, {1}}, V{1, 10, 100}), (V{11, 2}));
  EXPECT_TRUE(combine_alphas({}, V{1}).empty());

  EXPECT_TRUE(same(rolling_zscore(V{1, 2, 3, 4}, 3), V{N, N, std::sqrt(1.5), std::sqrt(1.5)}));
  EXPECT_TRUE(same(rolling_zscore(V{2, 2, 2}, 2), V{N, 0, 0}));
  EXPECT_TRUE(same(rolling_zscore(V{1, 2}, 3), V{N, N}));
  EXPECT_TRUE(rolling_zscore(V{1, 2}, 0).empty());
  EXPECT_TRUE(same(mean_reversion_signal(V{1, 2, 3, 4}, 3), V{N, N, -std::sqrt(1.5), -std::sqrt(1.5)}));
  EXPECT_TRUE(std::signbit(mean_reversion_signal(V{2, 2}, 2)[1]));  // a zero flips to -0

  EXPECT_EQ(cross_sectional_rank(M{{3}, {1}, {2}}), (M{{1.0}, {0.0}, {0.5}}));
  EXPECT_EQ(cross_sectional_rank(M{{3, 1}, {N}, {2, 1}}), (M{{1.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}}));
  EXPECT_EQ(cross_sectional_rank(M{{3, 5}, {N, N}}), (M{{0.5, 0.5}, {0.0, 0.0}}));
  EXPECT_TRUE(cross_sectional_rank({}).empty());

  EXPECT_NEAR(information_coefficient(V{1, 2, 4}, V{1, 2, 4}), 1.0, 1e-15);
  EXPECT_EQ(information_coefficient(V{1, 2, 4}, V{3, 3, 3}), 0.0);
  EXPECT_EQ(information_coefficient(V{1, N, 4}, V{2, 1, N}), 0.0);
  EXPECT_NEAR(information_coefficient(V{1, 2, N, 3}, V{3, 2, 7, 1}), -1.0, 1e-15);

  EXPECT_TRUE(same(momentum(V{100, 110, 0, 5}, 1), V{N, 0.1, -1, N}));
  EXPECT_TRUE(same(momentum(V{100, 110}, 2), V{N, N}));
  EXPECT_TRUE(momentum({}, 1).empty());
}

YearData healthy_prior() {
  YearData y;
  y.sales = 1000; y.cogs = 600; y.sga = 100; y.net_income = 80; y.cfo = 100; y.receivables = 100;
  y.current_assets = 400; y.current_liabilities = 200; y.ppe_net = 500; y.depreciation = 50;
  y.total_assets = 1200; y.total_liabilities = 500; y.long_term_debt = 300; y.retained_earnings = 400;
  y.ebit = 120; y.market_cap = 2000; y.shares = 100;
  return y;
}

TEST(FinanceForensic, Reports) {
  const ForensicReport zero = forensic_report(YearData{}, YearData{});
  EXPECT_NEAR(zero.m_score, -4.436, 1e-12);
  EXPECT_EQ(zero.z_score, 0.0);
  EXPECT_EQ(zero.accruals_ratio, 0.0);
  EXPECT_EQ(zero.f_score, 1);
  EXPECT_EQ(zero.flags, (std::vector<std::string>{"Z-Score 0.00 \u2014 financial distress zone",
                                                  "F-Score 1/9 \u2014 not strengthening"}));
  EXPECT_EQ(zero.verdict, "INVESTIGATE");

  YearData p = healthy_prior(), t = p;
  t.sales = 1100; t.cogs = 620; t.net_income = 100; t.cfo = 130; t.current_assets = 450; t.long_term_debt = 280;
  t.sga = 110; t.receivables = 110; t.depreciation = 55; t.ppe_net = 510; t.total_assets = 1250;
  t.retained_earnings = 480; t.ebit = 150;
  const ForensicReport good = forensic_report(t, p);
  EXPECT_EQ(good.f_score, 9);
  EXPECT_LE(good.m_score, -1.78);
  EXPECT_GE(good.z_score, 1.81);
  EXPECT_TRUE(good.flags.empty());
  EXPECT_EQ(good.verdict, "CLEAN");

  // Accruals of -0.3 and +0.3 of total assets.
  YearData a = YearData{};
  a.total_assets = 100; a.net_income = -10; a.cfo = 20;
  EXPECT_EQ(forensic_report(a, YearData{}).flags[1], "Accruals -30.0% \u2014 earnings-quality red flag");
  a.net_income = 40; a.cfo = 10;
  EXPECT_EQ(forensic_report(a, YearData{}).flags[1], "Accruals +30.0% \u2014 earnings-quality red flag");
  // Sales grown tenfold: M = 0.528 - 4.84 + 0.404 + 8.92.
  YearData grown = YearData{}, small = YearData{};
  grown.sales = 10;
  small.sales = 1;
  const ForensicReport risky = forensic_report(grown, small);
  EXPECT_NEAR(risky.m_score, 5.012, 1e-12);
  EXPECT_EQ(risky.flags[0], "M-Score +5.01 \u2014 earnings-manipulation risk");

  // Prior sales 0: SGI and GMI are 0, DSRI is its constant.
  YearData no_sales = healthy_prior();
  no_sales.sales = 0;
  const double m = beneish_m_score(healthy_prior(), no_sales);
  const double aqi = 0.404 * (1 - 900.0 / 1200) / (1 - 900.0 / 1200);
  const double depi = 0.115;
  const double tata = 4.679 * (80 - 100) / 1200.0;
  EXPECT_NEAR(m, -4.84 + aqi + depi - 0.0 + tata - 0.327, 1e-12);
}

TEST(FinanceScreen, Records) {
  ScreenFrame frame;
  frame.session_id = "s1";
  frame.frame_seq = 7;
  frame.elements = {{"button", "OK", -5, 10, 40, 20}, {"text", "Name", 0, 0, 100, 12}};
  const ScreenObservationDelta d = build_screen_observation(frame);
  EXPECT_EQ(d.hash, 14695981039346656037ull);
  EXPECT_EQ(d.width, 0u);
  EXPECT_EQ(d.height, 0u);
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(d.frame_id, "screenobservation:s1:7");
  EXPECT_EQ(d.element_count, 2u);
  std::vector<std::string> ids;
  for (const auto& n : d.nodes) ids.push_back(n.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"computerusesession:s1", "screenobservation:s1:7",
                                           "screenobservation:s1:7:el-0", "screenobservation:s1:7:el-1"}));
  EXPECT_EQ(d.nodes[2].properties.at("x"), "-5");
  EXPECT_EQ(d.nodes[2].properties.at("element_index"), "0");
  EXPECT_EQ(d.nodes[1].properties.at("hash"), "14695981039346656037");
  ASSERT_EQ(d.edges.size(), 3u);  // no previous frame: no succeededBy
  EXPECT_EQ(d.edges[0].edge_type, "hasObservation");
  EXPECT_EQ(d.edges[2].edge_type, "hasElement");

  // A PNG header gives the size; the same hash as before is no change.
  ScreenFrame next;
  next.session_id = "s1";
  next.frame_seq = 8;
  next.prev_frame_id = "screenobservation:s1:7";
  next.png = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 5, 0, 0, 0, 2, 208};
  const ScreenObservationDelta changed = build_screen_observation(next);
  EXPECT_EQ(changed.width, 1280u);
  EXPECT_EQ(changed.height, 720u);
  ASSERT_EQ(changed.edges.size(), 2u);
  EXPECT_EQ(changed.edges[1].edge_type, "succeededBy");
  EXPECT_EQ(changed.edges[1].source, "screenobservation:s1:7");
  next.prev_hash = changed.hash;
  const ScreenObservationDelta same_frame = build_screen_observation(next);
  EXPECT_FALSE(same_frame.changed);
  EXPECT_EQ(same_frame.edges.size(), 1u);
  next.png[12] = 'X';
  EXPECT_EQ(build_screen_observation(next).width, 0u);
  next.png.resize(23);
  EXPECT_EQ(build_screen_observation(next).height, 0u);
}

}  // namespace
}  // namespace ov::compute::finance
