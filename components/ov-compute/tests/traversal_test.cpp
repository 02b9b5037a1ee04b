#include <gtest/gtest.h>

#include "ov/compute/algorithms.hpp"
#include "test_util.hpp"

namespace ov::compute {
namespace {

using testing::make_graph;
using testing::mp_map;
using testing::Value;
using V = std::vector<std::string>;

TEST(ComputeTopologicalOrder, WorkedOrders) {
  struct Case {
    V nodes;
    std::vector<std::pair<std::string, std::string>> edges;
    V expected;
  } cases[] = {
      {{}, {}, {}},
      {{"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}, {"a", "c", "b"}},
      {{"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, {"a", "b", "c"}},
      {{"a", "b"}, {}, {"b", "a"}},
      {{"c", "b", "a"}, {{"a", "b"}, {"b", "c"}}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto r = topological_order(make_graph(c.nodes, c.edges));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ComputeTopologicalOrder, CyclesFail) {
  for (auto edges : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"a", "a"}}, {{"a", "b"}, {"b", "a"}}, {{"a", "b"}, {"b", "c"}, {"c", "a"}},
           // The cycle is only met from a later root.
           {{"c", "b"}, {"b", "c"}, {"a", "c"}}}) {
    auto r = topological_order(make_graph({"a", "b", "c"}, edges));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Graph contains cycles");
  }
}

TEST(ComputeFindCycle, WorkedCases) {
  EXPECT_FALSE(find_cycle(make_graph({}, {})).has_value());
  EXPECT_FALSE(find_cycle(make_graph({"a", "b"}, {{"a", "b"}})).has_value());
  EXPECT_EQ(find_cycle(make_graph({"a"}, {{"a", "a"}})), (V{"a", "a"}));
  EXPECT_EQ(find_cycle(make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}})),
            (V{"a", "b", "c", "a"}));
  EXPECT_EQ(find_cycle(make_graph({"a", "b", "x"}, {{"a", "b"}, {"b", "a"}})), (V{"a", "b", "a"}));
  // The cycle does not include the path leading to it.
  EXPECT_EQ(find_cycle(make_graph({"s", "a", "b"}, {{"s", "a"}, {"a", "b"}, {"b", "a"}})), (V{"a", "b", "a"}));
}

TEST(ComputeFindCycle, LongChainDoesNotExhaustStack) {
  GraphInput g;
  const int n = 200000;
  for (int i = 0; i < n; ++i) g.add_node(std::to_string(i));
  for (int i = 0; i + 1 < n; ++i) g.add_edge(std::to_string(i), std::to_string(i + 1));
  EXPECT_FALSE(find_cycle(g).has_value());
  g.add_edge(std::to_string(n - 1), "0");
  auto c = find_cycle(g);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), std::size_t(n + 1));
  EXPECT_FALSE(topological_order(g).ok());
  EXPECT_EQ(strongly_connected_components(g).size(), 1u);
}

TEST(ComputeShortestPath, WorkedCases) {
  auto g1 = make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}});
  EXPECT_EQ(shortest_path(g1, "a", "c"), (V{"a", "c"}));
  EXPECT_FALSE(shortest_path(g1, "a", "zz").has_value());
  EXPECT_FALSE(shortest_path(g1, "zz", "a").has_value());
  EXPECT_FALSE(shortest_path(g1, "a", "a").has_value());
  auto g2 = make_graph({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "d"}, {"a", "c"}, {"c", "d"}});
  EXPECT_EQ(shortest_path(g2, "a", "d"), (V{"a", "c", "d"}));
  auto g3 = make_graph({"a", "b"}, {{"b", "a"}});
  EXPECT_FALSE(shortest_path(g3, "a", "b").has_value());
  EXPECT_EQ(shortest_path(g3, "b", "a"), (V{"b", "a"}));
}

TEST(ComputeBlastRadius, WorkedCases) {
  auto g = make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(blast_radius(g, "a", 0), V{});
  EXPECT_EQ(blast_radius(g, "a", 1), (V{"b"}));
  EXPECT_EQ(blast_radius(g, "a", 2), (V{"b", "c"}));
  EXPECT_EQ(blast_radius(g, "a", 99), (V{"b", "c"}));
  EXPECT_EQ(blast_radius(g, "c", 5), V{});
  EXPECT_EQ(blast_radius(g, "missing", 5), V{});
  auto loop = make_graph({"a", "b"}, {{"a", "b"}, {"b", "a"}});
  EXPECT_EQ(blast_radius(loop, "a", 3), (V{"b"}));
}

TEST(ComputeGreedyColoring, ProperAndBounded) {
  auto single = greedy_coloring(make_graph({"a"}, {{"a", "a"}}));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].second, 0u);
  auto pair = greedy_coloring(make_graph({"a", "b"}, {{"b", "a"}}));
  EXPECT_EQ(pair[0].second, 0u);
  EXPECT_EQ(pair[1].second, 1u);
  auto tri_graph = make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}});
  auto tri = greedy_coloring(tri_graph);
  std::set<std::uint64_t> colours;
  for (auto& [id, c] : tri) colours.insert(c);
  EXPECT_EQ(colours, (std::set<std::uint64_t>{0, 1, 2}));
  // A larger graph: adjacent nodes differ, colours bounded by the degree.
  GraphInput g;
  for (int i = 0; i < 50; ++i) g.add_node(std::to_string(i));
  for (int i = 0; i < 50; ++i)
    for (int j : {i * 7 % 50, i * 13 % 50, (i + 1) % 50}) g.add_edge(std::to_string(i), std::to_string(j));
  std::map<std::string, std::uint64_t> col;
  for (auto& [id, c] : greedy_coloring(g)) col[id] = c;
  for (const auto& e : g.edges) {
    if (e.source == e.target) continue;
    EXPECT_NE(col[g.id_of(e.source)], col[g.id_of(e.target)]);
  }
  for (NodeIndex i : g.live_nodes())
    EXPECT_LE(col[g.id_of(i)], g.nodes[i].out_edges.size() + g.nodes[i].in_edges.size());
  EXPECT_TRUE(greedy_coloring(make_graph({}, {})).empty());
}

TEST(ComputeContextView, BudgetAndEdges) {
  // Unknown agent.
  auto none = context_view(make_graph({"a"}, {}), "zz", 100);
  EXPECT_EQ(none.agent_id, "zz");
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_EQ(none.budget_max, 0u);

  GraphInput iso;
  iso.add_node("agent", Bytes(20, 0x00));
  auto cv = context_view(iso, "agent", 10);
  EXPECT_EQ(cv.nodes, (V{"agent"}));
  EXPECT_EQ(cv.budget_used, 6u);
  EXPECT_EQ(cv.budget_max, 10u);
  auto zero = context_view(iso, "agent", 0);
  EXPECT_TRUE(zero.nodes.empty());
  EXPECT_EQ(zero.budget_used, 0u);
  EXPECT_EQ(zero.budget_max, 0u);

  // Exactly filling the budget takes the node.
  GraphInput exact;
  exact.add_node("abcd", Bytes(4, 0x00));
  EXPECT_EQ(context_view(exact, "abcd", 2).nodes, (V{"abcd"}));

  GraphInput g;
  for (auto id : {"agent", "x", "y"}) g.add_node(id, Bytes{});
  g.add_edge("agent", "x", Bytes{1});
  g.add_edge("agent", "x", Bytes{2});
  g.add_edge("y", "agent", Bytes{3});
  auto all = context_view(g, "agent", 1000);
  EXPECT_EQ(all.nodes, (V{"agent", "x", "y"}));
  ASSERT_EQ(all.edges.size(), 3u);
  EXPECT_EQ(std::get<1>(all.edges[0]), "x");
  EXPECT_EQ(std::get<2>(all.edges[0]), Bytes{1});  // parallel edges carry the older blob
  EXPECT_EQ(std::get<2>(all.edges[1]), Bytes{1});
  EXPECT_EQ(std::get<0>(all.edges[2]), "y");
  // One token is 4 bytes: the 5-byte agent does not fit.
  auto tight = context_view(g, "agent", 1);
  EXPECT_TRUE(tight.nodes.empty());
  // Once a node does not fit, later ones are not taken either.
  GraphInput h;
  h.add_node("a", Bytes{});
  h.add_node("big", Bytes(100, 0));
  h.add_node("c", Bytes{});
  h.add_edge("a", "c");
  h.add_edge("a", "big");  // newest first: big is queued before c
  auto stop = context_view(h, "a", 5);
  EXPECT_EQ(stop.nodes, (V{"a"}));
  EXPECT_EQ(stop.edges.size(), 2u);
}

TEST(ComputeContextView, HugeTokenBudgetDoesNotWrap) {
  GraphInput g;
  g.add_node("a", Bytes(8, 0));
  auto cv = context_view(g, "a", 0x40000000u);  // 4 x tokens needs 33 bits
  EXPECT_EQ(cv.nodes, (V{"a"}));
  EXPECT_EQ(cv.budget_max, 0x40000000u);
}

TEST(ComputeLifecycleMetrics, CountsStates) {
  EXPECT_EQ(lifecycle_metrics(GraphInput{}).node_count, 0u);
  GraphInput g;
  g.add_node("a", mp_map({{"lifecycle_state", Value("archived")}}));
  g.add_node("b", mp_map({{"lifecycle_state", Value("compacted")}}));
  g.add_node("c", mp_map({{"lifecycle_state", Value::u64(1)}}));
  g.add_node("d", mp_map({{"lifecycle_state", Value("Archived")}}));
  g.add_node("e", testing::mp(Value("not a map")));
  g.add_node("f", Bytes{0xc1});
  g.add_edge("a", "b");
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  auto m = lifecycle_metrics(g);
  EXPECT_EQ(m.node_count, 6u);
  EXPECT_EQ(m.edge_count, 3u);
  EXPECT_EQ(m.archived_nodes, 1u);
  EXPECT_EQ(m.compacted_nodes, 1u);
  EXPECT_EQ(m.active_nodes, 4u);
  EXPECT_EQ(m.total_mutations, 0u);
  EXPECT_EQ(m.last_prune_removed, 0u);
}

}  // namespace
}  // namespace ov::compute
