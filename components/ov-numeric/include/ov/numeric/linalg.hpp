// Symmetric eigen-decomposition and singular values of dense f64 matrices.
#pragma once

#include <vector>

#include "ov/numeric/array.hpp"

namespace ov::numeric {

struct EighResult {
  std::vector<double> eigenvalues;  // non-decreasing
  Matrix eigenvectors;              // column j belongs to eigenvalues[j]
};

// Reads only the lower triangle (diagonal included). A non-finite entry there
// gives all-NaN eigenvalues and eigenvectors, still as a success.
NumericResult<EighResult> eigh(const MatrixView& m);

// min(rows, cols) values, non-increasing.
std::vector<double> singular_values(const MatrixView& m);

}  // namespace ov::numeric
