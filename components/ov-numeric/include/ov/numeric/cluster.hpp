// Seeded k-means (k-means++ seeding, Lloyd iterations) over the rows of a
// dense f64 matrix. The same matrix, k, cap and seed always give the same result.
#pragma once

#include <cstdint>
#include <vector>

#include "ov/numeric/array.hpp"

namespace ov::numeric {

struct KMeansResult {
  std::vector<std::uint64_t> labels;
  Matrix centroids;  // min(k, rows) x cols
  double inertia = 0.0;
  std::uint64_t n_iter = 0;
};

NumericResult<KMeansResult> kmeans(const MatrixView& data, std::uint64_t k, std::uint64_t max_iter,
                                   std::uint64_t seed);

}  // namespace ov::numeric
