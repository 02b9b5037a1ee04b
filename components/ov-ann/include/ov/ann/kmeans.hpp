// k-means (k-means++ seeding, a fixed number of Lloyd passes) used to train
// the IVF-PQ coarse quantiser and codebooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ov/ann/rng.hpp"

namespace ov::ann {

// points: n x dim contiguous. Returns min(max(n, 1), k) centroids, k >= 1.
std::vector<float> kmeans_fit(std::span<const float> points, std::size_t n, std::size_t dim, std::size_t k,
                              std::size_t iters, AnnRng& rng);

// Smallest squared distance, lower number on ties, 0 when nothing compares.
std::uint32_t nearest_centroid(const float* v, std::span<const float> centroids, std::size_t k,
                               std::size_t dim);

}  // namespace ov::ann
