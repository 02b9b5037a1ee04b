#include "ov/ann/kmeans.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ov/ann/kmeans_gpu.hpp"

using namespace ov::ann;

namespace {
std::vector<float> blobs(std::size_t per, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0.0f, 0.05f);
  const float c[3][2] = {{0, 0}, {5, 0}, {0, 5}};
  std::vector<float> v;
  for (std::size_t i = 0; i < 3 * per; ++i) {
    v.push_back(c[i % 3][0] + nd(g));
    v.push_back(c[i % 3][1] + nd(g));
  }
  return v;
}
}  // namespace

TEST(AnnKMeans, NearestCentroidTiesAndNan) {
  const std::vector<float> cents{0, 0, 2, 0, 2, 0};
  const float mid[] = {1, 0}, right[] = {2.1f, 0}, nan[] = {NAN, 0};
  EXPECT_EQ(nearest_centroid(mid, cents, 3, 2), 0u);
  EXPECT_EQ(nearest_centroid(right, cents, 3, 2), 1u);  // 1 and 2 tie: lower wins
  EXPECT_EQ(nearest_centroid(nan, cents, 3, 2), 0u);
  const std::vector<float> pts{1, 0, 2.1f, 0};
  EXPECT_EQ(assign_nearest(pts, 2, cents, 3, 2), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(assign_nearest({}, 4, {}, 1, 0), std::vector<std::uint32_t>(4, 0));
}

TEST(AnnKMeans, DegenerateInputs) {
  AnnRng rng(1);
  EXPECT_EQ(kmeans_fit({}, 0, 3, 5, 10, rng), std::vector<float>(3, 0.0f));
  const std::vector<float> two{1, 1, 3, 3};
  auto few = kmeans_fit(two, 2, 2, 8, 5, rng);
  ASSERT_EQ(few.size(), 4u);
  // Identical points: every centroid ends up on that point.
  const std::vector<float> same(20, 2.5f);
  EXPECT_EQ(kmeans_fit(same, 10, 2, 4, 3, rng), std::vector<float>(8, 2.5f));
  // dim 0: k' centroids of no components.
  EXPECT_TRUE(kmeans_fit({}, 5, 0, 3, 2, rng).empty());
}

TEST(AnnKMeans, ZeroPassesReturnsDistinctSeedPoints) {
  const auto pts = blobs(10, 4);
  AnnRng rng(9);
  auto c = kmeans_fit(pts, 30, 2, 3, 0, rng);
  ASSERT_EQ(c.size(), 6u);
  for (std::size_t j = 0; j < 3; ++j) {
    bool found = false;
    for (std::size_t i = 0; i < 30; ++i) found |= pts[2 * i] == c[2 * j] && pts[2 * i + 1] == c[2 * j + 1];
    EXPECT_TRUE(found);
  }
  EXPECT_FALSE(c[0] == c[2] && c[1] == c[3]);
}

TEST(AnnKMeans, FindsSeparatedBlobsDeterministically) {
  const auto pts = blobs(100, 5);
  AnnRng a(42), b(42);
  auto ca = kmeans_fit(pts, 300, 2, 3, 10, a);
  auto cb = kmeans_fit(pts, 300, 2, 3, 10, b);
  EXPECT_EQ(ca, cb);
  const float want[3][2] = {{0, 0}, {5, 0}, {0, 5}};
  for (auto& w : want) {
    float best = 1e9f;
    for (std::size_t j = 0; j < 3; ++j) best = std::min(best, std::hypot(ca[2 * j] - w[0], ca[2 * j + 1] - w[1]));
    EXPECT_LT(best, 0.05f);
  }
}
