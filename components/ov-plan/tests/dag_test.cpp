#include <gtest/gtest.h>

#include "ov/plan/dag.hpp"

using namespace ov::plan;

namespace {
PlanDag dag_of(std::vector<std::vector<std::uint64_t>> inputs) {
  PlanDag d;
  for (auto& in : inputs) d.nodes.push_back({in, Op::make_Limit({1})});
  return d;
}
std::string order_text(const PlanDag& d) {
  auto r = plan_dag_topo_order(d);
  if (!r) return "ERR " + r.error().message;
  std::string s;
  for (auto i : *r) s += std::to_string(i) + " ";
  return s;
}
}  // namespace

TEST(PlanDag, TopologicalOrder) {
  EXPECT_EQ(order_text(dag_of({})), "");
  EXPECT_EQ(order_text(dag_of({{2}, {}, {1}})), "1 2 0 ");
  EXPECT_EQ(order_text(dag_of({{}, {0, 0}})), "0 1 ");
  EXPECT_EQ(order_text(dag_of({{0}})), "ERR PlanDag has a cycle");
  EXPECT_EQ(order_text(dag_of({{1}, {0}})), "ERR PlanDag has a cycle");
  EXPECT_EQ(order_text(dag_of({{2}, {7}, {0}})), "ERR PlanDag node 1 references out-of-range input 7");
  // Nodes 3 and 1 become ready together when 0 is removed: ascending order.
  EXPECT_EQ(order_text(dag_of({{}, {0}, {3}, {0}})), "0 1 3 2 ");
}

TEST(PlanDag, FromOps) {
  auto d = plan_dag_from_ops({Op::make_Scan({"A"}), Op::make_Limit({1}), Op::make_Limit({2})});
  ASSERT_EQ(d.nodes.size(), 3u);
  EXPECT_TRUE(d.nodes[0].inputs.empty());
  EXPECT_EQ(d.nodes[2].inputs, std::vector<std::uint64_t>{1});
  EXPECT_EQ(order_text(d), "0 1 2 ");
}
