#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/louvain.hpp"
#include "ov/compute/weighted.hpp"
#include "test_util.hpp"

namespace ov::compute {
namespace {

using testing::make_graph;
using V = std::vector<std::string>;
using L = std::vector<std::uint64_t>;

WeightedAdjacency undirected(std::size_t n, const std::vector<std::tuple<int, int, double>>& edges) {
  std::vector<RowAccumulator> acc(n);
  for (auto [u, v, w] : edges) add_undirected_edge(acc, u, v, w);
  WeightedAdjacency adj(n);
  for (std::size_t i = 0; i < n; ++i) adj[i] = into_sorted_row(std::move(acc[i]));
  return adj;
}

TEST(ComputeWeightedAdjacency, RowsAndGroups) {
  RowAccumulator m{{3, 1.5}, {1, 2.0}};
  EXPECT_EQ(into_sorted_row(std::move(m)), (WeightedRow{{1, 2.0}, {3, 1.5}}));
  EXPECT_TRUE(into_sorted_row(RowAccumulator{}).empty());
  auto adj = undirected(2, {{0, 1, 2.0}, {0, 1, 2.0}, {1, 1, 0.5}});
  EXPECT_EQ(adj[0], (WeightedRow{{1, 4.0}}));
  EXPECT_EQ(adj[1], (WeightedRow{{0, 4.0}, {1, 0.5}}));

  EXPECT_EQ(group_by_label({2, 0, 2}, {10, 11, 12}), (std::vector<L>{{11}, {10, 12}}));
  EXPECT_EQ(group_by_label({5, 5}, {9, 3}), (std::vector<L>{{3, 9}}));
  EXPECT_TRUE(group_by_label({}, {}).empty());
  EXPECT_EQ(group_by_label({7, 100}, {1, 2}), (std::vector<L>{{1}, {2}}));
}

TEST(ComputePageRank, DigraphBuild) {
  auto g = build_weighted_digraph({{"b", {{"a", 1.0}, {"a", 2.0}, {"c", 1.0}}}, {"a", {}}});
  EXPECT_EQ(g.ids, (V{"a", "b", "c"}));
  EXPECT_EQ(g.out_rows[1], (WeightedRow{{0, 3.0}, {2, 1.0}}));
  EXPECT_EQ(g.in_rows[0], (WeightedRow{{1, 3.0}}));
  EXPECT_EQ(g.position_of.at("c"), 2u);
}

TEST(ComputePageRank, WorkedCases) {
  EXPECT_TRUE(graph_view_pagerank(make_graph({}, {}), 0.85, 20).empty());
  auto one = graph_view_pagerank(make_graph({"x"}, {}), 0.85, 20);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].second, 1.0);
  // Sorted by id bytes.
  auto order = graph_view_pagerank(make_graph({"a2", "a10", "a", "B"}, {}), 0.85, 5);
  V ids;
  for (auto& [id, s] : order) ids.push_back(id);
  EXPECT_EQ(ids, (V{"B", "a", "a10", "a2"}));
  // Parallel edges weigh double.
  auto par = graph_view_pagerank(make_graph({"u", "v", "w"}, {{"u", "v"}, {"u", "v"}, {"u", "w"}}), 0.85, 1);
  std::map<std::string, double> m(par.begin(), par.end());
  const double base = (1.0 / 3) * 0.85 * 2 / 3 + 0.15 / 3;  // v and w dangling
  EXPECT_NEAR(m["v"] - base, 2 * (m["w"] - base), 1e-15);
  double sum = 0;
  for (auto& [id, s] : graph_view_pagerank(make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "c"}}), 0.85, 100))
    sum += s;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // Damping 0: uniform, stops after one iteration.
  for (auto& [id, s] : graph_view_pagerank(make_graph({"a", "b"}, {{"a", "b"}}), 0.0, 50)) EXPECT_DOUBLE_EQ(s, 0.5);
}

TEST(ComputePageRank, IterationCapAndTolerance) {
  auto g = build_weighted_digraph({{"a", {{"b", 1.0}}}, {"b", {{"c", 1.0}}}, {"c", {{"a", 1.0}, {"b", 1.0}}}});
  auto uniform = pagerank_scores(g, 0.85, 0, 1e-10);
  for (double s : uniform) EXPECT_DOUBLE_EQ(s, 1.0 / 3);
  auto once = pagerank_scores(g, 0.85, 1, 1e-10);
  EXPECT_NEAR(once[0], 0.05 + 0.5 * (1.0 / 3 * 0.85), 1e-15);
  // iterations 0 in the view form means one iteration.
  auto v0 = graph_view_pagerank(make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "b"}}), 0.85, 0);
  EXPECT_DOUBLE_EQ(v0[0].second, once[0]);
  // A negative tolerance runs the full cap; results match a large cap run.
  auto full = pagerank_scores(g, 0.85, 200, -1);
  auto conv = pagerank_scores(g, 0.85, 200, 1e-10);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(full[i], conv[i], 1e-9);
}

TEST(ComputePersonalizedPageRank, WorkedCases) {
  EXPECT_TRUE(personalized_pagerank(make_graph({}, {}), {}, 0.85, 3).empty());
  auto ab = make_graph({"a", "b"}, {{"a", "b"}});
  auto r = personalized_pagerank(ab, {{"a", 1.0}}, 0.85, 1);
  std::map<std::string, double> m(r.begin(), r.end());
  EXPECT_NEAR(m["a"], 0.15, 1e-15);
  EXPECT_NEAR(m["b"], 0.425, 1e-15);
  auto z = personalized_pagerank(ab, {}, 0.85, 0);
  for (auto& [id, s] : z) EXPECT_DOUBLE_EQ(s, 0.5);
  // Restart weights: (a,3),(b,1) -> 0.75/0.25 on an edgeless graph after one step.
  auto two = make_graph({"a", "b"}, {});
  auto w = personalized_pagerank(two, {{"a", 3}, {"b", 1}}, 0.5, 1);
  std::map<std::string, double> wm(w.begin(), w.end());
  EXPECT_DOUBLE_EQ(wm["a"], 0.375);
  EXPECT_DOUBLE_EQ(wm["b"], 0.125);
  auto missing = personalized_pagerank(two, {{"a", 1}, {"missing", 1}}, 0.0, 1);
  std::map<std::string, double> mm(missing.begin(), missing.end());
  EXPECT_DOUBLE_EQ(mm["a"], 0.5);
  EXPECT_DOUBLE_EQ(mm["b"], 0.0);
  auto twice = personalized_pagerank(two, {{"a", 1}, {"a", 3}}, 0.0, 1);
  std::map<std::string, double> tm(twice.begin(), twice.end());
  EXPECT_DOUBLE_EQ(tm["a"], 0.75);
  auto neg = personalized_pagerank(two, {{"a", 1}, {"b", -1}}, 0.0, 1);
  for (auto& [id, s] : neg) EXPECT_DOUBLE_EQ(s, 0.5);
  // u->v twice, u->w once: v gets two thirds of u's damped rank.
  auto uvw = personalized_pagerank(make_graph({"u", "v", "w"}, {{"u", "v"}, {"u", "v"}, {"u", "w"}}), {}, 0.9, 1);
  std::map<std::string, double> um(uvw.begin(), uvw.end());
  EXPECT_NEAR(um["v"] - 0.1 / 3, 2 * (um["w"] - 0.1 / 3), 1e-15);
}

TEST(ComputeLouvain, WorkedCases) {
  LouvainOptions o;
  EXPECT_TRUE(louvain_communities({}, o).empty());
  EXPECT_EQ(louvain_communities(undirected(3, {{0, 1, 0.0}}), o), (L{0, 1, 2}));
  EXPECT_EQ(modularity_score(undirected(3, {{0, 1, 0.0}}), {0, 0, 0}, 1.0), 0.0);

  auto tri = undirected(6, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}, {3, 4, 1}, {4, 5, 1}, {3, 5, 1}});
  EXPECT_EQ(louvain_communities(tri, o), (L{0, 0, 0, 1, 1, 1}));
  LouvainOptions seeded = o;
  seeded.seed = 42;
  EXPECT_EQ(louvain_communities(tri, seeded), (L{0, 0, 0, 1, 1, 1}));
  EXPECT_DOUBLE_EQ(modularity_score(tri, {0, 0, 0, 1, 1, 1}, 1.0), 0.5);

  auto bridged = undirected(6, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}, {3, 4, 1}, {4, 5, 1}, {3, 5, 1}, {2, 3, 1}});
  EXPECT_EQ(louvain_communities(bridged, o), (L{0, 0, 0, 1, 1, 1}));
  EXPECT_NEAR(modularity_score(bridged, {0, 0, 0, 1, 1, 1}, 1.0), 5.0 / 14, 1e-12);

  auto edge = undirected(2, {{0, 1, 1}});
  EXPECT_EQ(louvain_communities(edge, o), (L{0, 0}));
  LouvainOptions g4 = o;
  g4.resolution = 4;
  EXPECT_EQ(louvain_communities(edge, g4), (L{0, 1}));

  auto path = undirected(3, {{0, 1, 1}, {1, 2, 1}});
  EXPECT_EQ(louvain_communities(path, o), (L{0, 0, 0}));
  EXPECT_NEAR(modularity_score(path, {0, 0, 0}, 1.0), 0.0, 1e-15);
  auto star = undirected(3, {{0, 1, 1}, {0, 2, 1}});
  EXPECT_EQ(louvain_communities(star, o), (L{0, 0, 0}));

  LouvainOptions no_sweeps = o;
  no_sweeps.max_sweeps = 0;
  EXPECT_EQ(louvain_communities(tri, no_sweeps), (L{0, 1, 2, 3, 4, 5}));
  LouvainOptions no_levels = o;
  no_levels.max_levels = 0;
  EXPECT_EQ(louvain_communities(tri, no_levels), (L{0, 1, 2, 3, 4, 5}));

  auto loop = undirected(4, {{0, 0, 1}, {1, 2, 1}, {2, 3, 1}});
  EXPECT_EQ(louvain_communities(loop, o), (L{0, 1, 1, 1}));
}

TEST(ComputeLouvain, SeededVisitingOrder) {
  EXPECT_EQ(seeded_visit_order(5, 0), (L{2, 3, 1, 4, 0}));
  EXPECT_EQ(seeded_visit_order(5, 42), (L{1, 2, 0, 4, 3}));
  EXPECT_EQ(seeded_visit_order(5, std::nullopt), (L{0, 1, 2, 3, 4}));
  EXPECT_EQ(seeded_visit_order(1, 9), (L{0}));
}

TEST(ComputeModularityCommunities, WorkedCases) {
  EXPECT_TRUE(modularity_communities(make_graph({}, {}), 1.0).communities.empty());
  EXPECT_EQ(modularity_communities(make_graph({"c", "a", "b"}, {}), 1.0).communities,
            (std::vector<V>{{"a"}, {"b"}, {"c"}}));
  for (double res : {1.0, 0.0, -2.0, std::nan("")})
    EXPECT_EQ(modularity_communities(make_graph({"b", "a"}, {{"a", "b"}}), res).communities,
              (std::vector<V>{{"a", "b"}}));
  EXPECT_EQ(modularity_communities(make_graph({"a", "b"}, {{"a", "b"}}), 4.0).communities,
            (std::vector<V>{{"a"}, {"b"}}));
  std::vector<std::pair<std::string, std::string>> two_tri{{"a", "b"}, {"b", "c"}, {"c", "a"},
                                                           {"d", "e"}, {"e", "f"}, {"f", "d"}};
  V six{"a", "b", "c", "d", "e", "f"};
  EXPECT_EQ(modularity_communities(make_graph(six, two_tri), 1.0).communities,
            (std::vector<V>{{"a", "b", "c"}, {"d", "e", "f"}}));
  two_tri.emplace_back("c", "d");
  EXPECT_EQ(modularity_communities(make_graph(six, two_tri), 1.0).communities,
            (std::vector<V>{{"a", "b", "c"}, {"d", "e", "f"}}));
  EXPECT_EQ(modularity_communities(make_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}), 1.0).communities,
            (std::vector<V>{{"a", "b", "c"}}));
  EXPECT_EQ(modularity_communities(make_graph({"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}), 1.0).communities,
            (std::vector<V>{{"a", "b", "c"}}));
  EXPECT_EQ(modularity_communities(make_graph({"a", "b", "c", "d"}, {{"a", "a"}, {"b", "c"}, {"c", "d"}}), 1.0)
                .communities,
            (std::vector<V>{{"a"}, {"b", "c", "d"}}));
  auto eph = community_detect_ephemeral({"a", "b", "a"}, {{"a", "b"}, {"a", "zz"}}, 1.0);
  EXPECT_EQ(eph.communities, (std::vector<V>{{"a", "b"}}));
}

TEST(ComputeModularityCommunities, BudgetExhaustionIsReported) {
  std::vector<std::pair<std::string, std::string>> edges{{"a", "b"}, {"b", "c"}};
  auto normal = modularity_communities(make_graph({"a", "b", "c"}, edges), 1.0);
  EXPECT_FALSE(normal.budget_exhausted);
  auto cut = modularity_communities(make_graph({"a", "b", "c"}, edges), 1.0, 0.0);
  EXPECT_TRUE(cut.budget_exhausted);
  // No pass ran: every node stays alone.
  EXPECT_EQ(cut.communities, (std::vector<V>{{"a"}, {"b"}, {"c"}}));
}

}  // namespace
}  // namespace ov::compute

namespace ov::compute {
namespace {

// The direct view build must give exactly what the general row builder gives.
TEST(ComputePageRank, ViewBuildMatchesRowBuild) {
  GraphInput g;
  SplitMix64 rng(3);
  for (int i = 0; i < 300; ++i) g.add_node("k" + std::to_string(rng.next() % 100000));
  const auto live = g.live_nodes();
  for (int e = 0; e < 2000; ++e)
    g.add_edge(g.id_of(live[rng.next() % live.size()]), g.id_of(live[rng.next() % live.size()]));
  g.remove_node(g.id_of(live[5]));
  auto via_rows = build_weighted_digraph(graph_view_adjacency_rows(g));
  auto scores = pagerank_scores(via_rows, 0.85, 50, 1e-10);
  auto direct = graph_view_pagerank(g, 0.85, 50);
  ASSERT_EQ(direct.size(), scores.size());
  for (std::size_t k = 0; k < scores.size(); ++k) {
    EXPECT_EQ(direct[k].first, via_rows.ids[k]);
    EXPECT_EQ(direct[k].second, scores[k]);
  }
}

}  // namespace
}  // namespace ov::compute
