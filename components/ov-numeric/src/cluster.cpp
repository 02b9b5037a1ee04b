#include "ov/numeric/cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chacha.hpp"

namespace ov::numeric {

namespace {

double sq_dist_row(const MatrixView& x, std::size_t j, const Matrix& c, std::size_t ci) {
  double s = 0.0;
  const double* cr = c.data.data() + ci * c.cols;
  for (std::size_t t = 0; t < x.cols; ++t) {
    const double e = x(j, t) - cr[t];
    s += e * e;
  }
  return s;
}

}  // namespace

NumericResult<KMeansResult> kmeans(const MatrixView& data, std::uint64_t k, std::uint64_t max_iter,
                                   std::uint64_t seed) {
  const std::size_t n = data.rows, d = data.cols;
  if (n == 0 || d == 0) return NumericError{NumericErrorKind::InvalidInput, "kmeans: empty data matrix"};
  if (k == 0) return NumericError{NumericErrorKind::InvalidInput, "kmeans: k must be >= 1"};
  // Non-finite coordinates leave the weighted seeding draw without a range.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 0; t < d; ++t)
      if (!std::isfinite(data(i, t)))
        return NumericError{NumericErrorKind::InvalidInput, "kmeans: data must be finite"};

  const std::size_t keff = static_cast<std::size_t>(k < n ? k : n);
  detail::ChaCha20Rng rng(seed);
  Matrix centres(keff, d);
  auto copy_row = [&](std::size_t c, std::size_t row) {
    for (std::size_t t = 0; t < d; ++t) centres(c, t) = data(row, t);
  };

  // k-means++ seeding.
  std::vector<double> dist(n);
  copy_row(0, static_cast<std::size_t>(rng.uniform_below(n)));
  for (std::size_t j = 0; j < n; ++j) dist[j] = sq_dist_row(data, j, centres, 0);
  for (std::size_t c = 1; c < keff; ++c) {
    double s = 0.0;
    for (double v : dist) s += v;
    std::size_t pick;
    if (!(s > 0.0)) {
      pick = static_cast<std::size_t>(rng.uniform_below(n));
    } else {
      if (!std::isfinite(s))
        return NumericError{NumericErrorKind::InvalidInput, "kmeans: squared distances overflow"};
      const double w = rng.uniform_real(s);
      double run = 0.0;
      pick = n - 1;
      for (std::size_t j = 0; j < n; ++j) {
        run += dist[j];
        if (run >= w) {
          pick = j;
          break;
        }
      }
    }
    copy_row(c, pick);
    for (std::size_t j = 0; j < n; ++j) {
      const double dj = sq_dist_row(data, j, centres, c);
      if (dj < dist[j]) dist[j] = dj;
    }
  }
  dist.clear();
  dist.shrink_to_fit();

  KMeansResult res;
  res.labels.assign(n, std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t cap = max_iter > 0 ? max_iter : 1;
  std::uint64_t t = 0;
  std::vector<double> sums(keff * d);
  std::vector<std::uint64_t> counts(keff);
  auto nearest = [&](std::size_t j, double& best) {
    best = std::numeric_limits<double>::infinity();
    std::size_t bi = 0;
    for (std::size_t c = 0; c < keff; ++c) {
      const double dc = sq_dist_row(data, j, centres, c);
      if (dc < best) {
        best = dc;
        bi = c;
      }
    }
    return bi;
  };
  while (t < cap) {
    ++t;
    bool changed = false;
    for (std::size_t j = 0; j < n; ++j) {
      double best;
      const std::uint64_t bi = nearest(j, best);
      if (bi != res.labels[j]) {
        res.labels[j] = bi;
        changed = true;
      }
    }
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t c = static_cast<std::size_t>(res.labels[j]);
      counts[c] += 1;
      for (std::size_t q = 0; q < d; ++q) sums[c * d + q] += data(j, q);
    }
    for (std::size_t c = 0; c < keff; ++c) {
      if (counts[c] > 0) {
        const double r = 1.0 / static_cast<double>(counts[c]);
        for (std::size_t q = 0; q < d; ++q) centres(c, q) = sums[c * d + q] * r;
      } else {
        double far = -std::numeric_limits<double>::infinity();
        std::size_t far_row = 0;
        for (std::size_t j = 0; j < n; ++j) {
          double best;
          nearest(j, best);
          if (best > far) {
            far = best;
            far_row = j;
          }
        }
        copy_row(c, far_row);
        changed = true;
      }
    }
    if (!changed) break;
  }
  res.n_iter = t;
  double inertia = 0.0;
  for (std::size_t j = 0; j < n; ++j) inertia += sq_dist_row(data, j, centres, static_cast<std::size_t>(res.labels[j]));
  res.inertia = inertia;
  res.centroids = std::move(centres);
  return res;
}

}  // namespace ov::numeric
