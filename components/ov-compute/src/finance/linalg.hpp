// Dense linear algebra of the finance kernels, on Eigen's column-major
// matrices.
#pragma once

#include <Eigen/Dense>
#include <optional>

namespace ov::compute::finance {

// The inverse by Gauss-Jordan elimination with partial pivoting; none only
// when a pivot is exactly zero (a matrix singular in floating point), so a
// nearly singular matrix still inverts, as the estimators expect.
std::optional<Eigen::MatrixXd> exact_inverse(const Eigen::MatrixXd& m);

// The exact inverse of m, else of m + 1e-8 I, else the identity.
Eigen::MatrixXd regularised_inverse(const Eigen::MatrixXd& m);

}  // namespace ov::compute::finance
