#include "ov/numeric/linalg.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <cmath>
#include <limits>

namespace ov::numeric {

namespace {
Eigen::MatrixXd to_eigen(const MatrixView& m) {
  Eigen::MatrixXd w(static_cast<Eigen::Index>(m.rows), static_cast<Eigen::Index>(m.cols));
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) w(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = m(i, j);
  return w;
}
}  // namespace

NumericResult<EighResult> eigh(const MatrixView& m) {
  if (m.rows != m.cols) return NumericError{NumericErrorKind::Shape, "eigh: matrix must be square"};
  const std::size_t n = m.rows;
  EighResult out;
  out.eigenvectors = Matrix(n, n);
  if (n == 0) return out;
  bool finite = true;
  for (std::size_t i = 0; i < n && finite; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      if (!std::isfinite(m(i, j))) {
        finite = false;
        break;
      }
  if (!finite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.eigenvalues.assign(n, nan);
    out.eigenvectors.data.assign(n * n, nan);
    return out;
  }
  const Eigen::MatrixXd w = to_eigen(m);
  // The solver reads the lower triangle only and sorts eigenvalues ascending.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(w, Eigen::ComputeEigenvectors);
  const auto& vals = es.eigenvalues();
  const auto& vecs = es.eigenvectors();
  out.eigenvalues.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.eigenvalues[i] = vals(static_cast<Eigen::Index>(i));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      out.eigenvectors(i, j) = vecs(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  return out;
}

std::vector<double> singular_values(const MatrixView& m) {
  if (m.rows == 0 || m.cols == 0) return {};
  const Eigen::MatrixXd w = to_eigen(m);
  Eigen::BDCSVD<Eigen::MatrixXd> svd(w);  // values only
  const auto& s = svd.singularValues();
  std::vector<double> out(static_cast<std::size_t>(s.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = s(static_cast<Eigen::Index>(i));
  return out;
}

}  // namespace ov::numeric
