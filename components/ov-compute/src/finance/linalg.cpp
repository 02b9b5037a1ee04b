#include "linalg.hpp"

#include <cmath>
#include <utility>

namespace ov::compute::finance {

std::optional<Eigen::MatrixXd> exact_inverse(const Eigen::MatrixXd& m) {
  const Eigen::Index n = m.rows();
  if (n != m.cols()) return std::nullopt;
  Eigen::MatrixXd a = m;
  Eigen::MatrixXd inv = Eigen::MatrixXd::Identity(n, n);
  for (Eigen::Index col = 0; col < n; ++col) {
    Eigen::Index pivot = col;
    double best = std::abs(a(col, col));
    for (Eigen::Index r = col + 1; r < n; ++r) {
      if (std::abs(a(r, col)) > best) {
        best = std::abs(a(r, col));
        pivot = r;
      }
    }
    if (best == 0.0) return std::nullopt;
    if (pivot != col) {
      a.row(col).swap(a.row(pivot));
      inv.row(col).swap(inv.row(pivot));
    }
    const double p = a(col, col);
    a.row(col) /= p;
    inv.row(col) /= p;
    for (Eigen::Index r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a(r, col);
      if (f == 0.0) continue;
      a.row(r) -= f * a.row(col);
      inv.row(r) -= f * inv.row(col);
    }
  }
  return inv;
}

Eigen::MatrixXd regularised_inverse(const Eigen::MatrixXd& m) {
  if (auto inv = exact_inverse(m)) return std::move(*inv);
  const Eigen::Index n = m.rows();
  if (auto inv = exact_inverse(m + 1e-8 * Eigen::MatrixXd::Identity(n, n))) return std::move(*inv);
  return Eigen::MatrixXd::Identity(n, n);
}

}  // namespace ov::compute::finance
