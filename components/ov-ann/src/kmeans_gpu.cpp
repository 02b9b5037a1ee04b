#include "ov/ann/kmeans_gpu.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ov/ann/kmeans.hpp"

namespace ov::ann {

std::vector<std::uint32_t> assign_nearest(std::span<const float> points, std::size_t n,
                                          std::span<const float> centroids, std::size_t k, std::size_t dim) {
  std::vector<std::uint32_t> out(n, 0);
  if (n == 0 || dim == 0) return out;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      out[i] = nearest_centroid(points.data() + i * dim, centroids, k, dim);
  });
  return out;
}

}  // namespace ov::ann
