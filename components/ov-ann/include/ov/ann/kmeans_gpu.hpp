// Assignment step of k-means on the data-parallel pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov::ann {

// nearest_centroid of every point, in point order; n zeros when n or dim is 0.
std::vector<std::uint32_t> assign_nearest(std::span<const float> points, std::size_t n,
                                          std::span<const float> centroids, std::size_t k, std::size_t dim);

}  // namespace ov::ann
