#include "ov/ann/kmeans.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/combinable.h>

#include <algorithm>
#include <cfloat>
#include <limits>

#include "kernels.hpp"
#include "ov/ann/kmeans_gpu.hpp"

namespace ov::ann {

std::uint32_t nearest_centroid(const float* v, std::span<const float> centroids, std::size_t k,
                               std::size_t dim) {
  float best = FLT_MAX;
  std::uint32_t best_c = 0;
  for (std::size_t c = 0; c < k; ++c) {
    const float* cp = centroids.data() + c * dim;
    float s = 0.0f;
    bool abandoned = false;
    for (std::size_t i = 0; i < dim; ++i) {
      const float e = v[i] - cp[i];
      s += e * e;
      // Partial sums never decrease, so this centroid can no longer win.
      if (!(s < best)) {
        abandoned = true;
        break;
      }
    }
    if (!abandoned && s < best) {
      best = s;
      best_c = static_cast<std::uint32_t>(c);
    }
  }
  return best_c;
}

namespace {

struct Accum {
  std::vector<double> sums;
  std::vector<std::uint64_t> counts;
};

}  // namespace

std::vector<float> kmeans_fit(std::span<const float> points, std::size_t n, std::size_t dim, std::size_t k,
                              std::size_t iters, AnnRng& rng) {
  const std::size_t kk = std::min(std::max<std::size_t>(n, 1), k);
  std::vector<float> cent(kk * dim, 0.0f);
  if (n == 0 || kk == 0) return cent;
  const float* pts = points.data();
  auto copy_point = [&](std::size_t c, std::size_t p) {
    std::copy(pts + p * dim, pts + (p + 1) * dim, cent.begin() + static_cast<std::ptrdiff_t>(c * dim));
  };

  // k-means++ seeding.
  const std::size_t first = static_cast<std::size_t>(rng.uniform_below(n));
  copy_point(0, first);
  std::vector<float> d(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) d[i] = detail::l2_sq(pts + i * dim, pts + first * dim, dim);
  });
  for (std::size_t c = 1; c < kk; ++c) {
    double total = 0.0;
    for (float x : d) total += static_cast<double>(x);
    std::size_t pick;
    if (total <= 0.0) {
      pick = static_cast<std::size_t>(rng.uniform_below(n));
    } else {
      double t = total * rng.uniform_unit();
      pick = n - 1;
      for (std::size_t i = 0; i < n; ++i) {
        t -= static_cast<double>(d[i]);
        if (t <= 0.0) {
          pick = i;
          break;
        }
      }
    }
    copy_point(c, pick);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const float nd = detail::l2_sq(pts + i * dim, pts + pick * dim, dim);
        if (nd < d[i]) d[i] = nd;
      }
    });
  }

  const std::size_t grain = std::max<std::size_t>(1024, n / 64);
  for (std::size_t pass = 0; pass < iters; ++pass) {
    const std::vector<std::uint32_t> assign = assign_nearest(points, n, cent, kk, dim);
    tbb::combinable<Accum> partial([&] { return Accum{std::vector<double>(kk * dim, 0.0), std::vector<std::uint64_t>(kk, 0)}; });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
      Accum& acc = partial.local();
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const std::size_t c = assign[i];
        acc.counts[c] += 1;
        double* s = acc.sums.data() + c * dim;
        const float* p = pts + i * dim;
        for (std::size_t j = 0; j < dim; ++j) s[j] += static_cast<double>(p[j]);
      }
    });
    Accum total{std::vector<double>(kk * dim, 0.0), std::vector<std::uint64_t>(kk, 0)};
    partial.combine_each([&](const Accum& a) {
      for (std::size_t i = 0; i < a.sums.size(); ++i) total.sums[i] += a.sums[i];
      for (std::size_t i = 0; i < a.counts.size(); ++i) total.counts[i] += a.counts[i];
    });
    for (std::size_t j = 0; j < kk; ++j) {
      if (total.counts[j] > 0) {
        const double inv = 1.0 / static_cast<double>(total.counts[j]);
        for (std::size_t i = 0; i < dim; ++i) cent[j * dim + i] = static_cast<float>(total.sums[j * dim + i] * inv);
      } else {
        // Refill an empty cluster with the point farthest from its own centroid.
        float far = -std::numeric_limits<float>::infinity();
        std::size_t far_p = 0;
        for (std::size_t p = 0; p < n; ++p) {
          const float dp = detail::l2_sq(pts + p * dim, cent.data() + assign[p] * dim, dim);
          if (dp >= far) {
            far = dp;
            far_p = p;
          }
        }
        copy_point(j, far_p);
      }
    }
  }
  return cent;
}

}  // namespace ov::ann
