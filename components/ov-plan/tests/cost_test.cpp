#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"
#include "ov/plan/cost.hpp"
#include "ov/plan/optimizer.hpp"

using namespace ov::plan;
using namespace ov::plan::test;

namespace {
PlanStats stats(std::uint64_t nodes, std::uint64_t emb, double degree = 0) {
  PlanStats s;
  s.node_count = nodes;
  s.embedding_count = emb;
  s.mean_degree = degree;
  return s;
}
std::string names(const std::vector<Op>& ops) {
  std::string s;
  for (auto& o : ops) s += std::string(op_name(o)) + " ";
  return s;
}
Op eqs(int n) {
  std::vector<Pred> p;
  for (int i = 0; i < n; ++i) p.push_back(Pred::make_Eq({"p", "v"}));
  return Op::make_Filter({p});
}
}  // namespace

TEST(PlanCostModel, Histograms) {
  Fixture f;
  for (int i = 0; i < 10000; ++i)
    f.node("n" + std::to_string(i), {{"x", Value::u64(static_cast<std::uint64_t>(i))}, {"c", Value::u64(5)},
                                     {"s", Value("42")}});
  f.node("mixed", {{"m", Value("7")}});
  f.node("mixed2", {{"m", Value::f64(1.5)}});
  auto cs = column_stats_snapshot(f.view);
  ASSERT_TRUE(cs.count("x"));
  EXPECT_EQ(cs["x"].count, 8192u);
  EXPECT_EQ(cs["x"].min, 0);
  EXPECT_EQ(cs["x"].max, 9999);
  EXPECT_FALSE(cs.count("s"));
  EXPECT_EQ(cs["m"].count, 1u);
  EXPECT_EQ(cs["c"].buckets[0], 8192u);
  EXPECT_EQ(fraction_above(cs["c"], 5), 1.0);
  EXPECT_EQ(fraction_above(cs["c"], 5.1), 0.0);
  EXPECT_TRUE(f.view.plan_stats_memo.filled());
  PlanStats s = plan_stats_of(f.ctx);
  EXPECT_EQ(s.node_count, 10002u);
  EXPECT_FALSE(gt_selectivity(s, "X", 1).has_value());
  // The sample is the first 8192 values met, spread over the whole range.
  EXPECT_NEAR(*gt_selectivity(s, "x", 4000), 0.6, 0.05);
}

TEST(PlanCostModel, Estimates) {
  auto s = stats(1000, 0, 4);
  EXPECT_EQ(estimate_rows(stats(0, 0), Op::make_Scan({"A"}), 0), 0);
  EXPECT_NEAR(estimate_rows(s, eqs(5), 1), 1e-5, 1e-12);
  EXPECT_NEAR(estimate_rows(s, eqs(7), 1), 1e-6, 1e-12);
  EXPECT_NEAR(estimate_rows(s, Op::make_Traverse({"T", 1, 2}), 10), 42, 1e-9);
  EXPECT_NEAR(hop_sum(2, 0, 1), 3, 1e-12);
  // The closed form agrees with the term sum and handles huge ranges at once.
  EXPECT_NEAR(hop_sum(0.5, 0, 100), 2.0, 1e-9);
  EXPECT_TRUE(std::isinf(hop_sum(2, 0, UINT64_MAX)) || hop_sum(2, 0, UINT64_MAX) > 1e300);
  EXPECT_EQ(hop_sum(1, 0, UINT64_MAX), 18446744073709551616.0);
  EXPECT_EQ(estimate_rows(stats(10, 3), Op::make_Rank({{}}), 0), 3);
  EXPECT_EQ(estimate_rows(stats(10, 5000), Op::make_Rank({{}}), 0), 10);
  EXPECT_EQ(estimate_rows(stats(0, 5000), Op::make_Rank({{}}), 7), 7);
  EXPECT_NEAR(estimate_rows(s, Op::make_Limit({5}), 3.2), 3.2, 1e-12);
  EXPECT_FALSE(chain_cost(s, {eqs(1)}, 0.5, 10).has_value());
  EXPECT_EQ(op_cost(s, Op::make_Traverse({"T", 3, 1}), 10).cpu, 0);
}

TEST(PlanOptimizer, PairRuleByCost) {
  Fixture f;
  auto s = stats(1000000, 100000);
  std::vector<Op> three{Op::make_Scan({"A"}), eqs(3), Op::make_RankEmbed({"q"})};
  EXPECT_EQ(names(optimize_with(three, s, f.ctx)), "Scan Filter RankEmbed ");
  std::vector<Op> jp{Op::make_Scan({"A"}),
                     Op::make_Filter({{Pred::make_JsonPath({"$.a", JsonPathOp::make_Exists()})}}),
                     Op::make_RankEmbed({"q"})};
  EXPECT_EQ(names(optimize_with(jp, s, f.ctx)), "Scan RankEmbed Filter ");
  // Position 0 never moves.
  std::vector<Op> first{Op::make_Rank({{1}}), eqs(1)};
  EXPECT_EQ(names(optimize_with(first, s, f.ctx)), "Rank Filter ");
  EXPECT_EQ(optimizer_rule_names(),
            (std::vector<std::string>{"filter-asof-before-rank", "reason-rank-reorder", "fuse-rrf-branch-reorder",
                                      "global-chain-cost"}));
}

TEST(PlanOptimizer, PermutationsBestOrderReplan) {
  auto p = order_permutations({0, 1, 2});
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0], (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(p[1], (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(order_permutations({0, 1, 2, 3, 4}).size(), 120u);
  auto s = stats(1000000, 100000);
  // Cheap filter first: the identity wins when it is cheapest.
  std::vector<Op> run{eqs(1), Op::make_AsOf({1, TimeAxis::Valid})};
  // Orders that expect fewer than one row anywhere are rejected.
  EXPECT_FALSE(best_order({eqs(3), Op::make_AsOf({1, TimeAxis::Valid})}, 1000, 10, s));
  auto best = best_order(run, 1000, 10, s);
  ASSERT_TRUE(best);
  EXPECT_EQ(names(*best), "Filter AsOf ");
  std::vector<Op> rest{Op::make_AsOf({1, TimeAxis::Valid}), eqs(3), Op::make_Limit({1})};
  EXPECT_EQ(names(replan_suffix(rest, 80, 100, s, {})), "AsOf Filter Limit ");  // within tolerance
  EXPECT_EQ(names(replan_suffix(rest, 60, 100000, s, {})), "Filter AsOf Limit ");
  // FuseRrf branches sort by cost, equal costs keep their order.
  std::vector<std::vector<Op>> br{{Op::make_Traverse({"T", 1, 3}), Op::make_Traverse({"T", 1, 3})},
                                  {Op::make_Limit({1})},
                                  {Op::make_Limit({2})}};
  auto sorted = reorder_fuse_branches(br, 100, stats(1000, 0, 8));
  EXPECT_EQ(names(sorted[0]), "Limit ");
  EXPECT_EQ(sorted[0][0].if_Limit()->k, 1u);
  EXPECT_EQ(names(sorted[2]), "Traverse Traverse ");
}

TEST(PlanOptimizer, DagAndExplain) {
  Fixture f;
  for (int i = 0; i < 100; ++i) f.node("n" + std::to_string(i), {{"type", Value("A")}});
  PlanDag cyc;
  cyc.nodes.push_back({{1}, eqs(1)});
  cyc.nodes.push_back({{0}, Op::make_Rank({{1}})});
  auto same = optimize_dag(cyc, f.ctx);
  EXPECT_EQ(names({same[0].op, same[1].op}), "Filter Rank ");
  // Node 1 feeds nodes 2 and 3: every node keeps its inputs and the
  // operators stay on their nodes.
  f.store = ov::core::semantic_store_new({{"n0", {1.0f}}});
  PlanDag fork;
  Op jp = Op::make_Filter({{Pred::make_JsonPath({"$.a", JsonPathOp::make_Exists()})}});
  fork.nodes.push_back({{}, Op::make_Scan({"A"})});
  fork.nodes.push_back({{0}, jp});
  fork.nodes.push_back({{1}, Op::make_Rank({{1}})});
  fork.nodes.push_back({{1}, Op::make_Limit({1})});
  auto forked = optimize_dag(fork, f.ctx);
  EXPECT_EQ(names({forked[0].op, forked[1].op, forked[2].op, forked[3].op}), "Scan Filter Rank Limit ");
  EXPECT_EQ(forked[3].inputs, std::vector<std::uint64_t>{1});
  auto e = explain_plan_rewrite({Op::make_Scan({"A"}), eqs(1), Op::make_Limit({3})}, f.view, f.store);
  ASSERT_EQ(e.before.size(), 3u);
  EXPECT_EQ(e.after[2].inputs, std::vector<std::uint64_t>{1});
  EXPECT_NE(e.before[0].text.find("Scan"), std::string::npos);
  EXPECT_EQ(e.rules.size(), 4u);
  // Explanations never carry a source's secret.
  auto fs = Op::make_ForeignScan(
      {ForeignSourceSpec::make_RemoteEngine({"https://peer", "g", "s3cret", "", "", "id"}), false});
  auto ex = explain_plan_rewrite({Op::make_Scan({"A"}), fs}, f.view, f.store);
  EXPECT_EQ(ex.before[1].text.find("s3cret"), std::string::npos);
  EXPECT_EQ(ex.after[1].text.find("s3cret"), std::string::npos);
}
