#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/dsu.hpp"
#include "ov/compute/kernels.hpp"
#include "test_util.hpp"

namespace ov::compute {
namespace {

using testing::make_graph;
using testing::mp_map;
using testing::Value;
using V = std::vector<std::string>;

std::map<std::string, double> as_map(const std::vector<std::pair<std::string, double>>& v) {
  return {v.begin(), v.end()};
}

TEST(ComputeWeakComponents, WorkedCases) {
  EXPECT_TRUE(weakly_connected_components(make_graph({}, {})).empty());
  EXPECT_EQ(weakly_connected_components(make_graph({"a", "b"}, {})), (std::vector<V>{{"a"}, {"b"}}));
  EXPECT_EQ(weakly_connected_components(make_graph({"a", "b", "c"}, {{"a", "b"}, {"c", "b"}})),
            (std::vector<V>{{"a", "b", "c"}}));
  // Breadth-first order: outgoing (newest first) before incoming.
  EXPECT_EQ(weakly_connected_components(
                make_graph({"a", "b", "c", "d", "e"}, {{"a", "b"}, {"a", "c"}, {"d", "a"}, {"c", "e"}})),
            (std::vector<V>{{"a", "c", "b", "d", "e"}}));
}

// The level-parallel expansion must list nodes exactly as a queue would.
TEST(ComputeWeakComponents, ParallelLevelsKeepQueueOrder) {
  GraphInput g;
  const int n = 30000;
  for (int i = 0; i < n; ++i) g.add_node(std::to_string(i));
  std::uint64_t s = 7;
  auto rnd = [&] { s = s * 6364136223846793005ULL + 1442695040888963407ULL; return s >> 33; };
  for (int i = 1; i < n; ++i) g.add_edge("0", std::to_string(i));  // wide first level
  for (int k = 0; k < 3 * n; ++k) g.add_edge(std::to_string(rnd() % n), std::to_string(rnd() % (n - 10)));
  for (int i = 0; i < 5; ++i) g.add_node("iso" + std::to_string(i));
  auto got = weakly_connected_components(g);
  // Reference: a plain queue.
  std::vector<char> seen(g.slot_count(), 0);
  std::vector<V> want;
  for (NodeIndex r : g.live_nodes()) {
    if (seen[r]) continue;
    seen[r] = 1;
    std::vector<NodeIndex> q{r};
    V comp;
    for (std::size_t h = 0; h < q.size(); ++h) {
      NodeIndex x = q[h];
      comp.push_back(g.id_of(x));
      for (auto e : g.out_edges(x))
        if (!seen[g.target_of(e)]) { seen[g.target_of(e)] = 1; q.push_back(g.target_of(e)); }
      for (auto e : g.in_edges(x))
        if (!seen[g.source_of(e)]) { seen[g.source_of(e)] = 1; q.push_back(g.source_of(e)); }
    }
    want.push_back(comp);
  }
  EXPECT_EQ(got, want);
}

TEST(ComputeDegreeCentrality, AllAndOne) {
  EXPECT_TRUE(degree_centrality_all(make_graph({}, {})).empty());
  auto star = make_graph({"a", "b", "c"}, {{"a", "b"}, {"a", "c"}});
  EXPECT_EQ(as_map(degree_centrality_all(star)), (std::map<std::string, double>{{"a", 1.0}, {"b", 0.5}, {"c", 0.5}}));
  EXPECT_EQ(as_map(degree_centrality_all(make_graph({"a"}, {{"a", "a"}}))), (std::map<std::string, double>{{"a", 0.0}}));
  EXPECT_EQ(as_map(degree_centrality_all(make_graph({"a", "b"}, {{"a", "a"}}))),
            (std::map<std::string, double>{{"a", 2.0}, {"b", 0.0}}));
  EXPECT_EQ(as_map(degree_centrality_all(make_graph({"a", "b"}, {{"a", "b"}, {"a", "b"}}))),
            (std::map<std::string, double>{{"a", 2.0}, {"b", 2.0}}));

  EXPECT_EQ(*degree_centrality(make_graph({"a"}, {{"a", "a"}}), "a"), 0.0);
  auto g4 = make_graph({"a", "b", "c", "d"}, {{"b", "a"}, {"a", "c"}, {"a", "d"}});
  EXPECT_EQ(*degree_centrality(g4, "a"), 1.0);
  auto missing = degree_centrality(g4, "zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Node 'zz' not found");
  EXPECT_EQ(degree_centrality(make_graph({}, {}), "a").message(), "Node 'a' not found");
}

TEST(ComputeBetweenness, WorkedCases) {
  auto path = as_map(betweenness_centrality(make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}})));
  EXPECT_EQ(path, (std::map<std::string, double>{{"a", 0.0}, {"b", 0.5}, {"c", 0.0}}));
  auto two = as_map(betweenness_centrality(make_graph({"a", "b"}, {{"a", "b"}})));
  EXPECT_EQ(two, (std::map<std::string, double>{{"a", 0.0}, {"b", 0.0}}));
  // Two shortest paths a-b-d and a-c-d: b and c get 0.5 each before scaling by 1/6.
  auto diamond = as_map(betweenness_centrality(
      make_graph({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "d"}, {"a", "c"}, {"c", "d"}})));
  EXPECT_DOUBLE_EQ(diamond["b"], 0.5 / 6);
  EXPECT_DOUBLE_EQ(diamond["c"], 0.5 / 6);
  // Parallel edges count as separate shortest paths; b still takes all of a->c.
  auto par = as_map(betweenness_centrality(make_graph({"a", "b", "c"}, {{"a", "b"}, {"a", "b"}, {"b", "c"}})));
  EXPECT_DOUBLE_EQ(par["b"], 0.5);
  EXPECT_TRUE(betweenness_centrality(make_graph({}, {})).empty());
}

TEST(ComputeStrongComponents, WorkedCases) {
  EXPECT_TRUE(strongly_connected_components(make_graph({}, {})).empty());
  EXPECT_EQ(strongly_connected_components(make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "a"}, {"b", "c"}})),
            (std::vector<V>{{"c"}, {"b", "a"}}));
  EXPECT_EQ(strongly_connected_components(make_graph({"a", "b", "x"}, {{"a", "b"}})),
            (std::vector<V>{{"b"}, {"a"}, {"x"}}));
  // Reverse topological order of the condensation; members in finishing order.
  auto r = strongly_connected_components(
      make_graph({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}}));
  EXPECT_EQ(r, (std::vector<V>{{"d"}, {"c", "b", "a"}}));
}

TEST(ComputeDisjointSetForest, WorkedCases) {
  EXPECT_EQ(DisjointSetForest(0).size(), 0u);
  {
    DisjointSetForest f(3);
    EXPECT_EQ(f.parent(), (std::vector<std::uint64_t>{0, 1, 2}));
    f.unite(1, 1);
    EXPECT_EQ(f.rank(), (std::vector<std::uint32_t>{0, 0, 0}));
    f.unite(0, 1);
    f.unite(0, 1);
    EXPECT_EQ(f.rank()[0], 1u);
    f.unite(2, 1);
    EXPECT_EQ(f.find(2), 0u);
    EXPECT_EQ(f.rank()[0], 1u);
  }
  {
    DisjointSetForest f(2);
    f.unite(0, 1);
    EXPECT_EQ(f.parent()[1], 0u);
    EXPECT_EQ(f.rank()[0], 1u);
    DisjointSetForest g(2);
    g.unite(1, 0);
    EXPECT_EQ(g.parent()[0], 1u);
  }
  {
    DisjointSetForest f(8);
    for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 1}, {2, 3}, {0, 2}, {4, 5}, {6, 7}, {4, 6}, {0, 4}})
      f.unite(a, b);
    EXPECT_EQ(f.rank()[0], 3u);
    EXPECT_EQ(f.rank()[2], 1u);
    EXPECT_EQ(f.rank()[4], 2u);
    EXPECT_EQ(f.rank()[6], 1u);
    EXPECT_EQ(f.parent()[7], 6u);
    EXPECT_EQ(f.parent()[6], 4u);
    EXPECT_EQ(f.parent()[4], 0u);
    auto before = f.parent();
    EXPECT_EQ(f.find(7), 0u);
    auto after = f.parent();
    EXPECT_EQ(after[7], 4u);
    after[7] = before[7];
    EXPECT_EQ(after, before);
  }
}

TEST(ComputeMinimumSpanningForest, WorkedCases) {
  EXPECT_TRUE(minimum_spanning_forest(make_graph({}, {})).empty());
  EXPECT_TRUE(minimum_spanning_forest(make_graph({"a"}, {{"a", "a"}})).empty());
  GraphInput g;
  g.add_node("a");
  g.add_node("b");
  g.add_edge("a", "b", mp_map({{"weight", Value::u64(5)}}));
  g.add_edge("b", "a", mp_map({{"weight", Value::u64(2)}}));
  auto r = minimum_spanning_forest(g);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], std::make_tuple(std::string("b"), std::string("a"), 2.0));

  auto two = minimum_spanning_forest(make_graph({"a", "b", "c"}, {{"a", "b"}, {"c", "b"}}));
  EXPECT_EQ(two.size(), 2u);
  for (auto& e : two) EXPECT_EQ(std::get<2>(e), 1.0);

  auto comps = minimum_spanning_forest(make_graph({"a", "b", "c", "d"}, {{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(comps.size(), 2u);

  GraphInput w;
  for (auto id : {"a", "b", "c"}) w.add_node(id);
  w.add_edge("a", "b", mp_map({{"weight", Value("3")}}));       // text: 1.0
  w.add_edge("b", "c", mp_map({{"weight", Value::i64(-4)}}));   // negative preferred
  w.add_edge("a", "c", mp_map({{"weight", Value::f64(0.5)}}));
  auto tw = minimum_spanning_forest(w);
  ASSERT_EQ(tw.size(), 2u);
  EXPECT_EQ(tw[0], std::make_tuple(std::string("b"), std::string("c"), -4.0));
  EXPECT_EQ(tw[1], std::make_tuple(std::string("a"), std::string("c"), 0.5));

  GraphInput p;
  p.add_node("a");
  p.add_node("b");
  for (int x : {7, 1, 4}) p.add_edge("a", "b", mp_map({{"weight", Value::u64(x)}}));
  auto pr = minimum_spanning_forest(p);
  ASSERT_EQ(pr.size(), 1u);
  EXPECT_EQ(std::get<2>(pr[0]), 7.0);

  // NaN weights order after every number.
  GraphInput nan;
  for (auto id : {"a", "b", "c"}) nan.add_node(id);
  nan.add_edge("a", "b", mp_map({{"weight", Value::f64(std::nan(""))}}));
  nan.add_edge("b", "c", mp_map({{"weight", Value::f64(9)}}));
  nan.add_edge("a", "c", mp_map({{"weight", Value::f64(8)}}));
  auto nr = minimum_spanning_forest(nan);
  ASSERT_EQ(nr.size(), 2u);
  EXPECT_EQ(std::get<2>(nr[0]), 8.0);
  EXPECT_EQ(std::get<2>(nr[1]), 9.0);
}

}  // namespace
}  // namespace ov::compute

namespace ov::compute {
namespace {

// Chunked summation over sources equals one pass over all sources in order.
TEST(ComputeBetweenness, ChunkedSumMatchesSingleSum) {
  GraphInput g;
  std::uint64_t s = 11;
  auto rnd = [&] { s = s * 6364136223846793005ULL + 1442695040888963407ULL; return s >> 33; };
  const int n = 1200;
  for (int i = 0; i < n; ++i) g.add_node(std::to_string(i));
  for (int k = 0; k < 4 * n; ++k) g.add_edge(std::to_string(rnd() % n), std::to_string(rnd() % n));
  const auto nodes = g.live_nodes();
  auto lists = betweenness_source_dependencies(g, nodes, nodes);
  std::vector<double> score(g.slot_count(), 0.0);
  for (const auto& l : lists)
    for (const auto& [v, d] : l) score[v] += d;
  const double factor = 1.0 / (double(n - 1) * double(n - 2));
  auto got = betweenness_centrality(g);
  ASSERT_EQ(got.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(got[i].first, g.id_of(nodes[i]));
    EXPECT_EQ(got[i].second, score[nodes[i]] * factor);
  }
}

TEST(ComputeBetweenness, SourceDependencyLists) {
  auto path = make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  auto l = betweenness_source_dependencies(path, path.live_nodes(), {0, 1, 2});
  EXPECT_EQ(l[0], (DependencyList{{1, 1.0}}));
  EXPECT_TRUE(l[1].empty());
  EXPECT_TRUE(l[2].empty());
  auto par = make_graph({"a", "b", "c"}, {{"a", "b"}, {"a", "b"}, {"b", "c"}});
  EXPECT_EQ(betweenness_source_dependencies(par, par.live_nodes(), {0})[0], (DependencyList{{1, 1.0}}));
}

TEST(ComputeLouvainMoves, DecisionRule) {
  // Node 0 joined to 1 and 2 (communities 1 and 2) with equal gains: lower id wins.
  WeightedAdjacency adj{{{1, 1.0}, {2, 1.0}}, {{0, 1.0}}, {{0, 1.0}}, {{3, 1.0}}};
  std::vector<double> deg{2, 1, 1, 2};
  std::vector<std::uint64_t> comm{0, 1, 2, 3};
  std::vector<double> tot{2, 1, 1, 2};
  auto m = louvain_best_moves({0, 3}, adj, deg, comm, tot, 6.0, 1.0);
  EXPECT_EQ(m, (std::vector<Move>{{0, 1}, {3, 3}}));  // a self-loop only: stays
  // Neighbours all in the node's own community: stays.
  std::vector<std::uint64_t> same{0, 0, 0, 3};
  std::vector<double> tot2{4, 0, 0, 2};
  EXPECT_EQ(louvain_best_moves({0}, adj, deg, same, tot2, 6.0, 1.0), (std::vector<Move>{{0, 0}}));
}

}  // namespace
}  // namespace ov::compute
