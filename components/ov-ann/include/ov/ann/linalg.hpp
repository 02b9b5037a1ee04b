// Distance kernels and the small dense-matrix toolkit of the vector indexes.
// Summation orders are fixed: the same inputs give bit-identical distances in
// every index, since rankings and tie-breaks depend on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov::ann {

// Smaller is nearer for all three.
enum class AnnMetric : std::uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

// Any byte other than 0 and 1 means InnerProduct.
AnnMetric metric_from_byte(std::uint8_t b);

// a and b hold d values each.
float distance(AnnMetric metric, const float* a, const float* b, std::size_t d);
// a and b must have equal length.
float distance(AnnMetric metric, std::span<const float> a, std::span<const float> b);

// Square n x n row-major f32 matrices.
std::vector<float> identity_matrix(std::size_t n);
std::vector<float> transpose(std::span<const float> a, std::size_t n);
std::vector<float> mat_vec(std::span<const float> a, std::span<const float> x, std::size_t n);
// Rows run on the data-parallel pool; n >= 1 (n = 0 gives an empty matrix).
std::vector<float> mat_mul(std::span<const float> a, std::span<const float> b, std::size_t n);

struct SvdResult {
  std::vector<float> u;  // n x n
  std::vector<float> s;  // n, unsorted, in column order
  std::vector<float> v;  // n x n
};
// One-sided Jacobi in f64: a = u * diag(s) * v^T.
SvdResult svd_jacobi(std::span<const float> a, std::size_t n);
// The orthogonal matrix nearest to m: U * V^T.
std::vector<float> procrustes(std::span<const float> m, std::size_t n);

}  // namespace ov::ann
