#include "ov/compute/mining/reduce.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ov/compute/louvain.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FeatureRows random_rows(std::uint64_t seed, std::size_t n, std::size_t d) {
  SplitMix64 rng(seed);
  FeatureRows rows(n, std::vector<double>(d));
  for (auto& r : rows)
    for (auto& x : r) x = static_cast<double>(rng.next() % 20001) / 10000.0 - 1.0;
  return rows;
}

std::uint64_t fingerprint(const FeatureRows& rows) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto& r : rows)
    for (double x : r) {
      unsigned char b[8];
      std::memcpy(b, &x, 8);
      for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ULL;
    }
  return h;
}

TEST(Jacobi, DiagonalAndSmallMatrices) {
  auto diag = jacobi_eigen({{3, 1e-13, 0}, {1e-13, 1, 0}, {0, 0, 2}});
  EXPECT_EQ(diag.values, (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(diag.vectors, (std::vector<std::vector<double>>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));

  auto one = jacobi_eigen({{5}});
  EXPECT_EQ(one.values, std::vector<double>{5});

  // [[2, 1], [1, 2]] has eigenvalues 1 and 3.
  auto two = jacobi_eigen({{2, 1}, {1, 2}});
  std::vector<double> v = two.values;
  std::sort(v.begin(), v.end());
  EXPECT_NEAR(v[0], 1.0, 1e-12);
  EXPECT_NEAR(v[1], 3.0, 1e-12);
  for (std::size_t j = 0; j < 2; ++j) {  // A v = lambda v
    EXPECT_NEAR(2 * two.vectors[0][j] + two.vectors[1][j], two.values[j] * two.vectors[0][j], 1e-12);
  }
}

TEST(Reduce, ShapesAndClamps) {
  const FeatureRows rows = {{1, 2, 3}, {2, 1, 0}, {0, 0, 1}, {3, 1, 2}, {1, 1, 1}};
  struct Case {
    const char* name;
    Reducer reducer;
    std::uint64_t n_components;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"svd 0 gives 1", SvdReducer{}, 0, 1},
      {"svd beyond d gives d", SvdReducer{}, 9, 3},
      {"umap beyond d gives d (few rows: resized)", UmapReducer{}, 9, 3},
      {"tsne 0 gives 1", TsneReducer{}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reduce_dimensions(rows, std::nullopt, c.reducer, c.n_components);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->embedding.size(), rows.size());
    for (const auto& row : r->embedding) EXPECT_EQ(row.size(), c.width);
  }
  for (const Reducer& reducer : {Reducer{SvdReducer{}}, Reducer{LdaReducer{}}, Reducer{UmapReducer{}}, Reducer{TsneReducer{}}}) {
    auto empty = reduce_dimensions({}, std::nullopt, reducer, 2);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->embedding.empty());
    EXPECT_TRUE(empty->singular_values.empty());
  }
}

TEST(Reduce, TruncatedSvdOnUncentredRows) {
  // d = 1: the singular value is the row norm, coordinates the values.
  auto one = reduce_dimensions({{3}, {4}}, std::nullopt, SvdReducer{}, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->singular_values, std::vector<double>{5});
  EXPECT_EQ(one->embedding, (FeatureRows{{3}, {4}}));

  // Equal eigenvalues keep the lower index first: coordinates are the rows.
  auto equal = reduce_dimensions({{1, 0}, {0, 1}}, std::nullopt, SvdReducer{}, 2);
  ASSERT_TRUE(equal.ok());
  EXPECT_EQ(equal->singular_values, (std::vector<double>{1, 1}));
  EXPECT_EQ(equal->embedding, (FeatureRows{{1, 0}, {0, 1}}));

  // An offset changes the result: the rows are not centred.
  auto base = reduce_dimensions({{1, 2}, {2, 1}}, std::nullopt, SvdReducer{}, 1);
  auto shifted = reduce_dimensions({{11, 12}, {12, 11}}, std::nullopt, SvdReducer{}, 1);
  ASSERT_TRUE(base.ok() && shifted.ok());
  EXPECT_NE(base->singular_values, shifted->singular_values);

  auto bad = reduce_dimensions({{1, kNaN}}, std::nullopt, SvdReducer{}, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "mining: feature rows must be finite");
  FeatureRows wide(2, std::vector<double>(kMaxReduceColumns + 1, 1.0));
  auto too_wide = reduce_dimensions(wide, std::nullopt, SvdReducer{}, 1);
  ASSERT_FALSE(too_wide.ok());
  EXPECT_EQ(too_wide.message(), "mining: svd accepts at most 4096 columns, got 4097");
}

TEST(Reduce, SingularValuesMatchNumpy) {
  if (!testing::python_has("numpy")) GTEST_SKIP() << "python3-numpy missing";
  nlohmann::json cases = nlohmann::json::array();
  std::vector<FeatureRows> inputs;
  for (std::size_t d = 1; d <= 6; ++d) {
    inputs.push_back(random_rows(40 + d, 12 + 3 * d, d));
    cases.push_back(inputs.back());
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import numpy as np
out = [np.linalg.svd(np.array(rows), compute_uv=False).tolist() for rows in json.load(open(sys.argv[1]))]
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    SCOPED_TRACE(c);
    const std::size_t d = inputs[c].front().size();
    auto r = reduce_dimensions(inputs[c], std::nullopt, SvdReducer{}, d);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->singular_values.size(), d);
    for (std::size_t i = 0; i < d; ++i) EXPECT_NEAR(r->singular_values[i], (*expected)[c][i].get<double>(), 1e-8);
  }
}

TEST(Reduce, DiscriminantAnalysis) {
  const FeatureRows rows = {{1, 2}, {1.5, 1.8}, {5, 8}, {6, 9}, {1.2, 2.2}, {5.5, 8.2}};
  const std::vector<std::uint64_t> labels = {7, 7, 3, 3, 7, 3};
  // Two classes give one coordinate whatever is asked, and separate them.
  auto two = reduce_dimensions(rows, labels, LdaReducer{}, 2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->embedding.size(), 6u);
  EXPECT_TRUE(two->singular_values.empty());
  for (const auto& r : two->embedding) EXPECT_EQ(r.size(), 1u);
  const bool sign = two->embedding[0][0] > 0;
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(two->embedding[i][0] > 0, labels[i] == 7 ? sign : !sign) << i;

  auto single = reduce_dimensions(rows, std::vector<std::uint64_t>(6, 1), LdaReducer{}, 2);
  ASSERT_TRUE(single.ok());
  for (const auto& r : single->embedding) EXPECT_EQ(r.size(), 1u);

  for (const auto& bad : {std::optional<std::vector<std::uint64_t>>{}, std::optional<std::vector<std::uint64_t>>{{1, 2}}}) {
    auto r = reduce_dimensions(rows, bad, LdaReducer{}, 2);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->embedding.empty());
  }
}

TEST(Reduce, FewRowsAreResizedNotEmbedded) {
  const FeatureRows three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // UMAP needs n > k + 1; t-SNE needs n > k.
  auto umap = reduce_dimensions(three, std::nullopt, UmapReducer{}, 2);
  ASSERT_TRUE(umap.ok());
  EXPECT_EQ(umap->embedding, (FeatureRows{{1, 2}, {4, 5}, {7, 8}}));
  auto tsne = reduce_dimensions(three, std::nullopt, TsneReducer{}, 3);
  ASSERT_TRUE(tsne.ok());
  EXPECT_EQ(tsne->embedding, three);
  EXPECT_EQ(resize_rows({{1}, {2, 3, 4}}, 2), (FeatureRows{{1, 0}, {2, 3}}));
}

TEST(Reduce, UmapCurveFit) {
  struct Case {
    double min_dist, a, b;
  };
  for (const auto& c : std::vector<Case>{{0.1, 1.6, 0.9}, {0.5, 0.6, 1.3}}) {
    const auto [a, b] = umap_curve(c.min_dist);
    EXPECT_NEAR(a, c.a, 1e-9) << c.min_dist;
    EXPECT_NEAR(b, c.b, 1e-9) << c.min_dist;
  }
}

TEST(Reduce, EmbeddingsAreSeededCentredAndReproducible) {
  const FeatureRows rows = random_rows(9, 30, 4);
  struct Case {
    const char* name;
    Reducer reducer, other_seed;
    std::uint64_t golden;
  };
  const std::vector<Case> cases = {
      {"umap", UmapReducer{5, 0.1, 60, 1}, UmapReducer{5, 0.1, 60, 2}, 8839945626233307585u},
      {"tsne", TsneReducer{5, 120, 100, 1}, TsneReducer{5, 120, 100, 2}, 11513939929487898354u},
      {"umap, epochs 0 run 50", UmapReducer{3, 0.5, 0, 4}, UmapReducer{3, 0.5, 0, 5}, 8722318667837582683u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = reduce_dimensions(rows, std::nullopt, c.reducer, 2);
    auto b = reduce_dimensions(rows, std::nullopt, c.reducer, 2);
    auto other = reduce_dimensions(rows, std::nullopt, c.other_seed, 2);
    ASSERT_TRUE(a.ok() && b.ok() && other.ok());
    EXPECT_EQ(fingerprint(a->embedding), fingerprint(b->embedding));
    EXPECT_NE(fingerprint(a->embedding), fingerprint(other->embedding));
    EXPECT_EQ(fingerprint(a->embedding), c.golden) << fingerprint(a->embedding);
    for (std::size_t col = 0; col < 2; ++col) {
      double mean = 0;
      for (const auto& r : a->embedding) mean += r[col];
      EXPECT_NEAR(mean / static_cast<double>(rows.size()), 0.0, 1e-9);
    }
  }
  // epochs 0 and 50 are the same run.
  auto zero = reduce_dimensions(rows, std::nullopt, TsneReducer{5, 0, 100, 3}, 2);
  auto fifty = reduce_dimensions(rows, std::nullopt, TsneReducer{5, 50, 100, 3}, 2);
  EXPECT_EQ(fingerprint(zero->embedding), fingerprint(fifty->embedding));
}

TEST(Reduce, UmapKeepsNeighbourhoods) {
  // Two tight, far-apart groups stay apart.
  FeatureRows rows;
  for (int i = 0; i < 10; ++i) rows.push_back({0.01 * i, 0.0, 0.02 * i});
  for (int i = 0; i < 10; ++i) rows.push_back({50 + 0.01 * i, 50.0, 50 - 0.02 * i});
  auto r = reduce_dimensions(rows, std::nullopt, UmapReducer{4, 0.1, 100, 7}, 1);
  ASSERT_TRUE(r.ok());
  double lo_max = -1e300, hi_min = 1e300, lo_min = 1e300, hi_max = -1e300;
  for (int i = 0; i < 10; ++i) {
    lo_max = std::max(lo_max, r->embedding[i][0]);
    lo_min = std::min(lo_min, r->embedding[i][0]);
    hi_min = std::min(hi_min, r->embedding[10 + i][0]);
    hi_max = std::max(hi_max, r->embedding[10 + i][0]);
  }
  EXPECT_TRUE(lo_max < hi_min || hi_max < lo_min);
}

TEST(Reduce, PairwiseRowLimit) {
  const FeatureRows many(kMaxPairwiseRows + 1, std::vector<double>{1.0, 2.0});
  for (const auto& [reducer, text] : std::vector<std::pair<Reducer, std::string>>{
           {UmapReducer{}, "mining: umap accepts at most 10000 rows, got 10001"},
           {TsneReducer{}, "mining: tsne accepts at most 10000 rows, got 10001"}}) {
    auto r = reduce_dimensions(many, std::nullopt, reducer, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), text);
  }
}

}  // namespace
}  // namespace ov::compute
