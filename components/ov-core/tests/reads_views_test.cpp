#include <algorithm>

#include "helpers.hpp"
#include "ov/core/graph_view.hpp"

using namespace ovt;

namespace {
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST(CoreReads, NeighboursDegreesAndErrors) {
  DoxalGraph g;
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(g.add_node(id, {}).ok());
  ASSERT_TRUE(g.add_edge("a", "b", {}).ok());
  ASSERT_TRUE(g.add_edge("a", "b", {}).ok());
  ASSERT_TRUE(g.add_edge("a", "c", {}).ok());
  ASSERT_TRUE(g.add_edge("a", "a", {}).ok());
  EXPECT_EQ(*g.outgoing_neighbors("a"), (std::vector<std::string>{"a", "c", "b", "b"}));
  EXPECT_EQ(*g.out_degree("a"), 4u);
  EXPECT_EQ(*g.in_degree("a"), 1u);
  EXPECT_EQ(*g.in_degree("b"), 2u);
  EXPECT_EQ(*g.incoming_neighbors("b"), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(sorted(*g.neighbors("a")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sorted(*g.neighbors("b")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.edge_count(), 4u);
  EXPECT_EQ(sorted(g.node_ids()), (std::vector<std::string>{"a", "b", "c"}));

  const std::string want = "Node 'zz' not found";
  EXPECT_EQ(g.outgoing_neighbors("zz").message(), want);
  EXPECT_EQ(g.incoming_neighbors("zz").message(), want);
  EXPECT_EQ(g.out_degree("zz").message(), want);
  EXPECT_EQ(g.in_degree("zz").message(), want);
  EXPECT_EQ(g.neighbors("zz").message(), want);
}

TEST(CoreReads, ReadThroughServesOnlyPointReads) {
  struct Src : ReadThroughSource {
    int calls = 0;
    std::optional<Bytes> read_node_properties(std::string_view id) override {
      ++calls;
      if (id == "cold") return raw({0x80});
      return std::nullopt;
    }
  };
  DoxalGraph g;
  EXPECT_FALSE(g.get_node_properties("cold"));
  auto src = std::make_shared<Src>();
  set_read_through_source(g, src);
  EXPECT_EQ(*g.get_node_properties("cold"), raw({0x80}));
  EXPECT_EQ(*g.get_node_properties("cold"), raw({0x80}));
  EXPECT_EQ(src->calls, 2);
  EXPECT_FALSE(g.get_node_properties("nope"));
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_TRUE(g.list_nodes().empty());
  EXPECT_FALSE(g.has_node("cold"));
  auto other = std::make_shared<Src>();
  set_read_through_source(g, other);
  EXPECT_EQ(src.use_count(), 1);  // the first source was released
}

TEST(CoreReads, ListingsCopyEveryEntry) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", raw({1})).ok());
  ASSERT_TRUE(g.add_node("b", raw({2})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({3})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({4})).ok());
  auto nodes = g.list_nodes();
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, Bytes>>{{"a", raw({1})}, {"b", raw({2})}}));
  auto edges = g.list_edges();
  EXPECT_EQ(edges.size(), 2u);
  EXPECT_EQ(std::get<2>(edges[0]), raw({3}));
  EXPECT_EQ(std::get<2>(edges[1]), raw({4}));
}

TEST(CoreViews, ViewIsDetachedAndVersioned) {
  auto g = DoxalGraph::create();
  ASSERT_TRUE(g->add_node("a", enc({{"x", Value::u64(1)}})).ok());
  ASSERT_TRUE(g->add_node("b", {}).ok());
  ASSERT_TRUE(g->add_edge("a", "b", raw({0x80})).ok());
  auto [v, ver] = build_graph_view_versioned(*g);
  EXPECT_EQ(ver, 0u);
  EXPECT_EQ(v.node_properties.at("a").get(), g->node_properties().get("a")->get());
  ASSERT_TRUE(g->add_node("c", {}).ok());
  mark_graph_changed(*g);
  EXPECT_FALSE(v.view_has_node("c"));
  EXPECT_EQ(build_graph_view_versioned(*g).second, 1u);

  EXPECT_TRUE(v.view_merge_node_properties("a", {}, {{"b", Value("y")}, {"a", Value::u64(0)}}));
  EXPECT_EQ(hex(*v.node_properties.at("a")), "83a16100a162a179a17801");
  EXPECT_EQ(props_of(*g, "a").size(), 1u);
  EXPECT_FALSE(v.view_merge_node_properties("a", {{"x", Value::f64(1.0)}}, {}));
  EXPECT_TRUE(v.view_merge_node_properties("a", {{"nope", Value()}}, {}));
  EXPECT_FALSE(v.view_merge_node_properties("a", {{"nope", Value::u64(1)}}, {}));

  EXPECT_FALSE(v.view_add_edge("a", "zz", {}));
  EXPECT_TRUE(v.view_add_edge("a", "b", {}));
  EXPECT_EQ(v.edge_properties.at(EdgeKey{"a", "b"}).size(), 2u);
  EXPECT_FALSE(v.view_has_edge("b", "a"));
  v.view_add_node("b", raw({0x91, 0x01}));
  EXPECT_FALSE(v.view_node_properties("b"));
  EXPECT_TRUE(v.view_has_edge("a", "b"));
  v.view_remove_edge("a", "b");
  EXPECT_FALSE(v.view_has_edge("a", "b"));
  EXPECT_EQ(v.edge_properties.count(EdgeKey{"a", "b"}), 0u);
  EXPECT_TRUE(g->has_edge("a", "b"));
  v.view_remove_node("a");
  EXPECT_FALSE(v.view_has_node("a"));
  EXPECT_TRUE(g->has_node("a"));

  GraphView empty;
  EXPECT_FALSE(empty.view_add_edge("a", "b", {}));

  int made = 0;
  auto s1 = v.plan_stats_memo.get_or_init<int>([&] { ++made; return std::make_shared<int>(7); });
  GraphView clone = v;
  EXPECT_FALSE(clone.plan_stats_memo.filled());
  EXPECT_EQ(*s1, 7);
  EXPECT_EQ(made, 1);
}

TEST(CoreViews, SubgraphAndTopologyProjection) {
  DoxalGraph g;
  for (auto id : {"a", "b", "c", "d"}) ASSERT_TRUE(g.add_node(id, raw({0x80})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({1})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({2})).ok());
  ASSERT_TRUE(g.add_edge("b", "a", raw({3})).ok());
  ASSERT_TRUE(g.add_edge("a", "c", raw({4})).ok());
  ASSERT_TRUE(g.add_edge("b", "b", raw({5})).ok());
  g.node_properties().erase(std::string("b"));  // a node without a buffer

  auto v = get_subgraph(g, {"b", "a", "zz", "a"});
  EXPECT_EQ(v.node_map.at("b"), 0u);
  EXPECT_EQ(v.node_map.at("a"), 1u);
  EXPECT_EQ(v.node_map.size(), 2u);
  EXPECT_EQ(v.graph.edge_count(), 4u);
  EXPECT_EQ(v.edge_properties.at(EdgeKey{"a", "b"}).size(), 2u);
  EXPECT_EQ(v.edge_properties.at(EdgeKey{"b", "a"}).size(), 1u);
  EXPECT_EQ(v.edge_properties.at(EdgeKey{"b", "b"}).size(), 1u);
  EXPECT_EQ(v.node_properties.count("b"), 0u);
  EXPECT_EQ(v.node_properties.count("a"), 1u);
  EXPECT_EQ(get_subgraph(g, {}).node_map.size(), 0u);
  EXPECT_EQ(get_subgraph(g, {"q"}).graph.node_count(), 0u);

  g.remove_node("c");
  auto t = topology_view(g);
  EXPECT_EQ(t.node_map, g.topology().node_map);
  EXPECT_FALSE(t.graph.contains_node(2));
  EXPECT_EQ(t.graph.node_bound(), 4u);
  EXPECT_TRUE(t.node_properties.empty());
  EXPECT_TRUE(t.edge_properties.empty());
  EXPECT_EQ(t.graph.edge_weight(0), "a:b");
}
