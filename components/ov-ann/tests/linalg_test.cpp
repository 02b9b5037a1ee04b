#include "ov/ann/linalg.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

using namespace ov::ann;

namespace {

// Straight transcription of the eight-lane order, lane by lane in scalars.
float ref_l2(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t d = a.size(), chunks = d / 8;
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t c = 0; c < chunks; ++c)
    for (int j = 0; j < 8; ++j) {
      float e = a[8 * c + j] - b[8 * c + j];
      float sq = e * e;
      s[j] = s[j] + sq;
    }
  float t0 = s[0] + s[4], t1 = s[1] + s[5], t2 = s[2] + s[6], t3 = s[3] + s[7];
  float u0 = t0 + t1, u1 = t2 + t3;
  float r = chunks ? u1 + u0 : 0.0f;
  for (std::size_t i = chunks * 8; i < d; ++i) {
    float e = a[i] - b[i];
    float sq = e * e;
    r = r + sq;
  }
  return r;
}

std::vector<float> rand_vec(std::mt19937& g, std::size_t d, float scale = 1.0f) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(d);
  for (auto& x : v) x = u(g);
  return v;
}

bool bits_equal(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

TEST(AnnDistance, EmptyVectors) {
  std::vector<float> e;
  EXPECT_TRUE(bits_equal(distance(AnnMetric::L2, e, e), 0.0f));
  EXPECT_TRUE(bits_equal(distance(AnnMetric::Cosine, e, e), 1.0f));
  EXPECT_TRUE(bits_equal(distance(AnnMetric::InnerProduct, e, e), -0.0f));
}

TEST(AnnDistance, L2MatchesFixedLaneOrderBitForBit) {
  std::mt19937 g(7);
  for (std::size_t d : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 128u, 131u}) {
    for (int rep = 0; rep < 20; ++rep) {
      // Mixed magnitudes make the order visible in the last bits.
      auto a = rand_vec(g, d, rep % 2 ? 1000.0f : 1.0f), b = rand_vec(g, d, 0.001f);
      EXPECT_TRUE(bits_equal(distance(AnnMetric::L2, a, b), ref_l2(a, b))) << "d=" << d;
    }
  }
}

TEST(AnnDistance, CosineAndInnerProduct) {
  std::vector<float> a{1, 2, 3}, b{4, 5, 6}, z{0, 0, 0};
  float dot = 0, na = 0, nb = 0;
  for (int i = 0; i < 3; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  EXPECT_TRUE(bits_equal(distance(AnnMetric::Cosine, a, b), 1.0f - dot / (std::sqrt(na) * std::sqrt(nb))));
  EXPECT_TRUE(bits_equal(distance(AnnMetric::Cosine, a, z), 1.0f));
  EXPECT_TRUE(bits_equal(distance(AnnMetric::Cosine, z, z), 1.0f));
  EXPECT_TRUE(bits_equal(distance(AnnMetric::InnerProduct, a, b), -32.0f));
  std::vector<float> n{std::nanf(""), 1, 1};
  EXPECT_TRUE(std::isnan(distance(AnnMetric::Cosine, n, a)));
}

TEST(AnnDistance, MetricFromByte) {
  EXPECT_EQ(metric_from_byte(0), AnnMetric::L2);
  EXPECT_EQ(metric_from_byte(1), AnnMetric::Cosine);
  EXPECT_EQ(metric_from_byte(2), AnnMetric::InnerProduct);
  EXPECT_EQ(metric_from_byte(200), AnnMetric::InnerProduct);
}

TEST(AnnLinalg, SmallMatrixOps) {
  EXPECT_EQ(identity_matrix(2), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_TRUE(identity_matrix(0).empty());
  std::vector<float> a{1, 2, 3, 4};
  EXPECT_EQ(transpose(a, 2), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_EQ(mat_vec(a, std::vector<float>{1, 1}, 2), (std::vector<float>{3, 7}));
  std::vector<float> b{0, 1, 1, 0};
  EXPECT_EQ(mat_mul(a, b, 2), (std::vector<float>{2, 1, 4, 3}));
}

TEST(AnnLinalg, MatMulSkipsZeroCoefficients) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> a{0, 1, 1, 0};
  std::vector<float> b{inf, std::nanf(""), 2, 3};
  auto c = mat_mul(a, b, 2);
  EXPECT_EQ(c[0], 2.0f);
  EXPECT_EQ(c[1], 3.0f);
  EXPECT_EQ(c[2], inf);
  EXPECT_TRUE(std::isnan(c[3]));
}

TEST(AnnLinalg, SvdOfIdentityStopsAtOnce) {
  auto r = svd_jacobi(identity_matrix(4), 4);
  EXPECT_EQ(r.u, identity_matrix(4));
  EXPECT_EQ(r.v, identity_matrix(4));
  EXPECT_EQ(r.s, std::vector<float>(4, 1.0f));
  EXPECT_TRUE(svd_jacobi({}, 0).s.empty());
}

TEST(AnnLinalg, SvdZeroColumnGivesUnitVector) {
  std::vector<float> a{1, 0, 2, 3, 0, 4, 5, 0, 6};
  auto r = svd_jacobi(a, 3);
  EXPECT_EQ(r.s[1], 0.0f);
  EXPECT_EQ(r.u[0 * 3 + 1], 0.0f);
  EXPECT_EQ(r.u[1 * 3 + 1], 1.0f);
  EXPECT_EQ(r.u[2 * 3 + 1], 0.0f);
}

TEST(AnnLinalg, SvdReconstructsAndProcrustesIsOrthogonal) {
  std::mt19937 g(3);
  const std::size_t n = 12;
  auto a = rand_vec(g, n * n);
  auto r = svd_jacobi(a, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += double(r.u[i * n + k]) * r.s[k] * r.v[j * n + k];
      EXPECT_NEAR(s, a[i * n + j], 1e-4);
    }
  auto q = procrustes(a, n);
  auto qtq = mat_mul(transpose(q, n), q, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(qtq[i * n + j], i == j ? 1.0 : 0.0, 1e-4);
  // An orthogonal matrix is its own nearest orthogonal matrix.
  auto q2 = procrustes(q, n);
  for (std::size_t i = 0; i < n * n; ++i) EXPECT_NEAR(q2[i], q[i], 1e-4);
}
