#include "ov/numeric/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace ov::numeric;

namespace {

// Random orthogonal matrix from Gram-Schmidt on a random matrix.
Matrix random_orthogonal(std::size_t n, std::mt19937& g) {
  std::normal_distribution<double> nd;
  Matrix q(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> v(n);
    for (auto& x : v) x = nd(g);
    for (std::size_t p = 0; p < j; ++p) {
      double dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += v[i] * q(i, p);
      for (std::size_t i = 0; i < n; ++i) v[i] -= dot * q(i, p);
    }
    double norm = 0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    for (std::size_t i = 0; i < n; ++i) q(i, j) = v[i] / norm;
  }
  return q;
}

// a * diag(d) * b^T for square a (rows x r), b (cols x r).
Matrix compose(const Matrix& a, const std::vector<double>& d, const Matrix& b) {
  Matrix m(a.rows, b.rows);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.rows; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < d.size(); ++k) s += a(i, k) * d[k] * b(j, k);
      m(i, j) = s;
    }
  return m;
}

}  // namespace

TEST(NumericEigh, ShapeAndEmpty) {
  Matrix r(2, 3);
  auto e = eigh(r.view());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, NumericErrorKind::Shape);
  EXPECT_EQ(e.error().message, "eigh: matrix must be square");
  auto z = eigh(Matrix(0, 0).view());
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->eigenvalues.empty());
  EXPECT_EQ(z->eigenvectors.rows, 0u);
}

TEST(NumericEigh, SmallWorkedExamples) {
  auto a = eigh(Matrix::from_row_major(2, 2, {2, 0, 0, 1}).view());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->eigenvalues, (std::vector<double>{1, 2}));
  EXPECT_NEAR(std::fabs(a->eigenvectors(1, 0)), 1.0, 1e-15);
  EXPECT_NEAR(a->eigenvectors(0, 0), 0.0, 1e-15);
  // The upper entry 5 is never read: this is [[1,2],[2,1]].
  auto b = eigh(Matrix::from_row_major(2, 2, {1, 5, 2, 1}).view());
  ASSERT_TRUE(b.ok());
  EXPECT_NEAR(b->eigenvalues[0], -1.0, 1e-12);
  EXPECT_NEAR(b->eigenvalues[1], 3.0, 1e-12);
}

TEST(NumericEigh, NonFiniteLowerTriangleGivesAllNan) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    auto lower = eigh(Matrix::from_row_major(2, 2, {1, 0, v, 1}).view());
    ASSERT_TRUE(lower.ok());
    for (double x : lower->eigenvalues) EXPECT_TRUE(std::isnan(x));
    for (double x : lower->eigenvectors.data) EXPECT_TRUE(std::isnan(x));
    auto upper = eigh(Matrix::from_row_major(2, 2, {1, v, 0, 1}).view());
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->eigenvalues, (std::vector<double>{1, 1}));
  }
}

TEST(NumericEigh, KnownSpectrumThroughStridedView) {
  std::mt19937 g(11);
  const std::size_t n = 9;
  const Matrix q = random_orthogonal(n, g);
  const std::vector<double> spectrum{-4, -1, 0, 0.5, 2, 3, 3, 7, 10};
  const Matrix a = compose(q, spectrum, q);
  // Read the matrix through a transposed (column-major) view.
  MatrixView v{a.data.data(), n, n, 1, static_cast<std::ptrdiff_t>(n)};
  auto r = eigh(v);
  ASSERT_TRUE(r.ok());
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(r->eigenvalues[i], spectrum[i], 1e-9);
  const Matrix& ev = r->eigenvectors;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      double av = 0;
      for (std::size_t k = 0; k < n; ++k) av += a(i, k) * ev(k, j);
      EXPECT_NEAR(av, r->eigenvalues[j] * ev(i, j), 1e-9);
    }
    for (std::size_t p = 0; p < n; ++p) {
      double dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += ev(i, j) * ev(i, p);
      EXPECT_NEAR(dot, j == p ? 1.0 : 0.0, 1e-9);
    }
  }
}

TEST(NumericSvd, SingularValues) {
  auto s = singular_values(Matrix::from_row_major(3, 2, {3, 0, 0, 4, 0, 0}).view());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s[0], 4.0, 1e-12);
  EXPECT_NEAR(s[1], 3.0, 1e-12);
  EXPECT_TRUE(singular_values(Matrix(0, 3).view()).empty());
  EXPECT_TRUE(singular_values(Matrix(4, 0).view()).empty());

  std::mt19937 g(5);
  const Matrix u = random_orthogonal(6, g), v = random_orthogonal(6, g);
  const std::vector<double> sv{9, 5, 4, 1, 0.25, 0};
  auto r = singular_values(compose(u, sv, v).view());
  ASSERT_EQ(r.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(r[i], sv[i], 1e-9);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_GE(r[i - 1], r[i]);
}
