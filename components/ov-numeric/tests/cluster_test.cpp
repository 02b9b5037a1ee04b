#include "ov/numeric/cluster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

using namespace ov::numeric;

TEST(NumericKMeans, InputErrors) {
  struct Case {
    Matrix m;
    std::uint64_t k;
    const char* msg;
  };
  const std::vector<Case> cases{
      {Matrix(0, 3), 0, "kmeans: empty data matrix"},
      {Matrix(3, 0), 2, "kmeans: empty data matrix"},
      {Matrix(2, 2), 0, "kmeans: k must be >= 1"},
      {Matrix::from_row_major(2, 1, {1, NAN}), 1, "kmeans: data must be finite"},
      {Matrix::from_row_major(2, 1, {1e300, -1e300}), 2, "kmeans: squared distances overflow"},
  };
  for (const auto& c : cases) {
    auto r = kmeans(c.m.view(), c.k, 10, 42);
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_EQ(r.error().kind, NumericErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.msg);
  }
}

TEST(NumericKMeans, FewerRowsThanK) {
  const Matrix m = Matrix::from_row_major(3, 2, {0, 0, 10, 0, 0, 10});
  auto r = kmeans(m.view(), 5, 100, 42);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->centroids.rows, 3u);
  EXPECT_EQ(std::set<std::uint64_t>(r->labels.begin(), r->labels.end()), (std::set<std::uint64_t>{0, 1, 2}));
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t t = 0; t < 2; ++t) EXPECT_EQ(r->centroids(r->labels[j], t), m(j, t));
  EXPECT_EQ(r->inertia, 0.0);
  EXPECT_EQ(r->n_iter, 2u);
}

TEST(NumericKMeans, SingleClusterIsColumnMeans) {
  const Matrix m = Matrix::from_row_major(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  auto r = kmeans(m.view(), 1, 100, 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->centroids.data, (std::vector<double>{4, 5}));
  EXPECT_EQ(r->labels, std::vector<std::uint64_t>(4, 0));
  EXPECT_EQ(r->n_iter, 2u);
  EXPECT_DOUBLE_EQ(r->inertia, 9 + 9 + 1 + 1 + 1 + 1 + 9 + 9);
  auto once = kmeans(m.view(), 1, 0, 7);
  EXPECT_EQ(once->n_iter, 1u);
}

// Identical rows also exercise the tie rule: every row is equidistant from
// all centres and must take label 0.
TEST(NumericKMeans, IdenticalRowsReseedEveryIteration) {
  const Matrix m = Matrix::from_row_major(4, 2, {1, 1, 1, 1, 1, 1, 1, 1});
  for (std::uint64_t cap : {0u, 1u, 5u}) {
    auto r = kmeans(m.view(), 3, cap, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->labels, std::vector<std::uint64_t>(4, 0));
    EXPECT_EQ(r->n_iter, cap > 0 ? cap : 1);
    EXPECT_EQ(r->inertia, 0.0);
  }
}

TEST(NumericKMeans, SeparatedBlobsAndDeterminism) {
  std::mt19937 g(3);
  std::normal_distribution<double> nd(0.0, 0.1);
  const double centres[3][2] = {{0, 0}, {10, 0}, {0, 10}};
  std::vector<double> v;
  for (int i = 0; i < 300; ++i) {
    v.push_back(centres[i % 3][0] + nd(g));
    v.push_back(centres[i % 3][1] + nd(g));
  }
  const Matrix m = Matrix::from_row_major(300, 2, v);
  auto a = kmeans(m.view(), 3, 100, 42);
  auto b = kmeans(m.view(), 3, 100, 42);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->labels, b->labels);
  EXPECT_EQ(a->centroids, b->centroids);
  EXPECT_EQ(a->inertia, b->inertia);
  // Rows of one blob share a label, and the three blobs get three labels.
  for (int i = 3; i < 300; ++i) EXPECT_EQ(a->labels[i], a->labels[i % 3]);
  EXPECT_EQ(std::set<std::uint64_t>(a->labels.begin(), a->labels.end()).size(), 3u);
  EXPECT_LT(a->inertia, 300 * 0.1);
}
