#include <gtest/gtest.h>

#include <cmath>

#include "ov/compute/link_predict.hpp"

namespace ov::compute {
namespace {

LinkFeatureGraph manual_graph(std::vector<std::vector<std::uint64_t>> nb) {
  LinkFeatureGraph g;
  g.node_count = nb.size();
  for (auto& n : nb) g.degree.push_back(double(n.size()));
  g.neighbors = std::move(nb);
  g.pagerank.assign(g.node_count, 0.5);
  g.features.assign(g.node_count, {1.0, 2.0});
  return g;
}

TEST(ComputeLinkFeatures, WorkedCases) {
  auto g = manual_graph({{}, {}, {}});
  g.features[1] = {3.0, 4.0, 5.0};
  auto iso = link_pair_features(g, 0, 1);
  EXPECT_EQ(iso, (std::vector<double>{0, 0, 0, 0, 0.25, 0, 1 * 3.0 + 2 * 4.0}));

  // Neighbours {1,2,3} and {2,3,4}; degrees of the common ones 2 and 3.
  auto h2 = manual_graph({{1, 2, 3}, {0}, {0, 4}, {0, 4, 1}, {2, 3, 4}});
  h2.neighbors[4] = {2, 3, 4};
  h2.degree = {3, 1, 2, 3, 3};
  auto f2 = link_pair_features(h2, 0, 4);
  EXPECT_EQ(f2[0], 2.0);
  EXPECT_EQ(f2[1], 0.5);
  EXPECT_NEAR(f2[2], 1 / std::log(2.0) + 1 / std::log(3.0), 1e-15);
  EXPECT_EQ(f2[3], 9.0);
  EXPECT_NEAR(f2[5], 2.0 / 3, 1e-15);
  EXPECT_EQ(link_pair_features(h2, 4, 0), f2);
  auto self = link_pair_features(h2, 0, 0);
  EXPECT_EQ(self[0], 3.0);
  EXPECT_EQ(self[1], 1.0);
  EXPECT_NEAR(self[5], 1.0, 1e-15);
  // A common neighbour of degree 1 adds nothing; of degree e adds 1.
  auto d1 = manual_graph({{2}, {2}, {0, 1}});
  d1.degree[2] = 1;
  EXPECT_EQ(link_pair_features(d1, 0, 1)[2], 0.0);
  d1.degree[2] = std::exp(1.0);
  EXPECT_NEAR(link_pair_features(d1, 0, 1)[2], 1.0, 1e-15);
}

TEST(ComputeLinkFeatures, BuiltFromDigraph) {
  auto dg = build_weighted_digraph({{"a", {{"b", 1}, {"a", 1}}}, {"b", {{"c", 1}}}, {"c", {}}});
  auto g = build_link_feature_graph(dg, 0.25);
  EXPECT_EQ(g.node_count, 3u);
  EXPECT_EQ(g.neighbors[0], (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(g.neighbors[1], (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(g.degree, (std::vector<double>{1, 2, 1}));
  auto pr = pagerank_scores(dg, 0.85, 100, 1e-7);
  EXPECT_EQ(g.pagerank, pr);
  EXPECT_NEAR(g.features[0][0], 0.75 * (2.0 / 2) + 0.25 * (1.0 / 2), 1e-15);
  EXPECT_NEAR(g.features[0][1], 0.75 * pr[1] + 0.25 * pr[0], 1e-15);
}

KanEdgeFn fn(KanBasis b, std::uint64_t d, std::vector<double> c) { return KanEdgeFn{b, d, std::move(c), 0, 0}; }

TEST(ComputeKan, BasisAndDerivatives) {
  const double x = 0.4, t = std::tanh(x);
  // Degree 0: constant, derivative 0.
  EXPECT_EQ(edge_fn_eval(fn(KanBasis::Chebyshev, 0, {2.5}), x), 2.5);
  EXPECT_EQ(edge_fn_derivative(fn(KanBasis::Chebyshev, 0, {2.5}), x), 0.0);
  // Legendre P2 from Jacobi(0,0).
  EXPECT_NEAR(jacobi_values(0.3, 2, 0, 0)[2], (3 * 0.09 - 1) / 2, 1e-15);
  // Chebyshev T3 and its derivative through tanh.
  auto t3 = fn(KanBasis::Chebyshev, 3, {0, 0, 0, 1});
  EXPECT_NEAR(edge_fn_eval(t3, x), 4 * t * t * t - 3 * t, 1e-15);
  EXPECT_NEAR(edge_fn_derivative(t3, x), (1 - t * t) * (12 * t * t - 3), 1e-14);
  // Derivatives agree with finite differences for both bases.
  for (auto basis : {KanBasis::Chebyshev, KanBasis::Jacobi}) {
    KanEdgeFn f{basis, 5, {0.3, -0.2, 0.5, 0.1, -0.4, 0.25}, basis == KanBasis::Jacobi ? 0.5 : 0.0,
                basis == KanBasis::Jacobi ? 1.5 : 0.0};
    for (double at : {-1.2, 0.0, 0.7}) {
      const double h = 1e-6;
      const double fd = (edge_fn_eval(f, at + h) - edge_fn_eval(f, at - h)) / (2 * h);
      EXPECT_NEAR(edge_fn_derivative(f, at), fd, 1e-7);
    }
  }
  // Saturation.
  EXPECT_NEAR(edge_fn_derivative(t3, 50.0), 0.0, 1e-12);
  EXPECT_NEAR(edge_fn_eval(t3, 50.0), 1.0, 1e-12);
  // Fewer coefficients than degree + 1: only those terms count.
  EXPECT_NEAR(edge_fn_eval(fn(KanBasis::Chebyshev, 3, {1, 1}), x), 1 + t, 1e-15);
}

TEST(ComputeKan, NewModelPredictsHalf) {
  auto l = kan_layer_new(7, 3, KanBasis::Jacobi, 2);
  EXPECT_EQ(l.fns.size(), 3u);
  EXPECT_EQ(l.fns[0].size(), 7u);
  EXPECT_EQ(l.fns[2][6].coeffs.size(), 3u);
  EXPECT_EQ(kan_layer_forward(l, std::vector<double>(7, 3.0)), (std::vector<double>{0, 0, 0}));
  KanLinkModel m;
  m.layers = {kan_layer_new(7, 1, KanBasis::Chebyshev, 3)};
  m.feat_mean.assign(7, 0);
  m.feat_std.assign(7, 1);
  EXPECT_EQ(predict_link_probability(m, std::vector<double>(7, 9.0)), 0.5);
  EXPECT_TRUE(validate_link_model(m).ok());
  m.layers[0].in_dim = 8;
  EXPECT_FALSE(validate_link_model(m).ok());
}

LinkFeatureGraph ring_graph(int n) {
  std::vector<AdjacencyRow> rows;
  for (int i = 0; i < n; ++i) {
    AdjacencyRow r{std::to_string(100 + i), {{std::to_string(100 + (i + 1) % n), 1.0}}};
    if (i % 3 == 0) r.entries.emplace_back(std::to_string(100 + (i + 2) % n), 1.0);
    rows.push_back(r);
  }
  return build_link_feature_graph(build_weighted_digraph(rows), 0.5);
}

TEST(ComputeLinkTraining, DeterministicAndSeedSensitive) {
  auto g = ring_graph(30);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t u = 0; u < g.node_count; ++u)
    for (auto v : g.neighbors[u]) pairs.emplace_back(u, v);
  LinkTrainParams p;
  p.degree = 2;
  p.hidden = 4;
  p.epochs = 20;
  p.lr = 0.05;
  p.seed = 7;
  auto m1 = fit_link_model(g, pairs, p);
  auto m2 = fit_link_model(g, pairs, p);
  EXPECT_EQ(m1.layers.size(), 2u);
  EXPECT_EQ(m1.layers[0].fns.size(), 4u);
  EXPECT_EQ(m1.layers[1].fns[0].size(), 4u);
  EXPECT_EQ(m1.feature_names, kLinkFeatureNames);
  EXPECT_EQ(m1.layers[0].fns[1][2].coeffs, m2.layers[0].fns[1][2].coeffs);
  EXPECT_EQ(m1.train_auc, m2.train_auc);
  EXPECT_GE(m1.train_auc, 0.5);
  p.seed = 8;
  auto m3 = fit_link_model(g, pairs, p);
  EXPECT_NE(m1.layers[0].fns[1][2].coeffs, m3.layers[0].fns[1][2].coeffs);
  p.hidden = 0;
  EXPECT_EQ(fit_link_model(g, pairs, p).layers.size(), 1u);
}

TEST(ComputeLinkTraining, PositivesNegativesAndStatistics) {
  // A complete graph leaves no non-edge: no negatives, AUC 0.5.
  std::vector<AdjacencyRow> rows;
  for (int i = 0; i < 4; ++i) {
    AdjacencyRow r{std::to_string(i), {}};
    for (int j = 0; j < 4; ++j)
      if (j != i) r.entries.emplace_back(std::to_string(j), 1.0);
    rows.push_back(r);
  }
  auto k4 = build_link_feature_graph(build_weighted_digraph(rows), 0.5);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> all;
  for (std::uint64_t u = 0; u < 4; ++u)
    for (std::uint64_t v = u + 1; v < 4; ++v) all.emplace_back(u, v);
  LinkTrainParams p;
  p.epochs = 2;
  auto m = fit_link_model(k4, all, p);
  EXPECT_EQ(m.train_auc, 0.5);
  // Constant features get the floor deviation.
  for (double s : m.feat_std) EXPECT_EQ(s, 1e-9);
  // Duplicates, reversed pairs, self pairs and out-of-range pairs collapse.
  auto m2 = fit_link_model(k4, {{0, 1}, {1, 0}, {0, 0}, {0, 99}}, p);
  EXPECT_EQ(m2.feat_mean[0], 2.0);  // one positive row only (K4 has no non-edge to sample)
  // No positives at all still trains and reports 0.5.
  EXPECT_EQ(fit_link_model(k4, {}, p).train_auc, 0.5);
}

TEST(ComputeLinkScoring, OrderAndCuts) {
  auto g = ring_graph(6);
  KanLinkModel zero;
  zero.layers = {kan_layer_new(7, 1, KanBasis::Chebyshev, 2)};
  zero.feat_mean.assign(7, 0);
  zero.feat_std.assign(7, 1);
  auto s = score_link_pairs(zero, g, {{3, 1}, {0, 5}, {0, 2}});
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], std::make_tuple(0ull, 2ull, 0.5));
  EXPECT_EQ(s[1], std::make_tuple(0ull, 5ull, 0.5));
  EXPECT_EQ(s[2], std::make_tuple(3ull, 1ull, 0.5));

  std::set<std::pair<std::uint64_t, std::uint64_t>> existing{{0, 1}};
  auto two = manual_graph({{1}, {0}});
  EXPECT_TRUE(score_all_non_edges(zero, two, existing, 0).empty());
  auto all = score_all_non_edges(zero, g, {{0, 1}, {1, 2}}, 0);
  EXPECT_EQ(all.size(), 15u - 2u);
  auto top = score_all_non_edges(zero, g, {{0, 1}, {1, 2}}, 4);
  ASSERT_EQ(top.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(top[i], all[i]);
  EXPECT_EQ(score_all_non_edges(zero, g, {}, 1000).size(), 15u);

  // A trained model: scanning with a bound gives the head of the full order.
  LinkTrainParams p;
  p.epochs = 5;
  p.seed = 3;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t u = 0; u < g.node_count; ++u)
    for (auto v : g.neighbors[u]) pairs.emplace_back(u, v);
  auto model = fit_link_model(g, pairs, p);
  auto full = score_all_non_edges(model, g, {}, 0);
  auto head = score_all_non_edges(model, g, {}, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(head[i], full[i]);
  for (std::size_t i = 1; i < full.size(); ++i) EXPECT_GE(std::get<2>(full[i - 1]), std::get<2>(full[i]));
}

}  // namespace
}  // namespace ov::compute
