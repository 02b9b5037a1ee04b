#include "ov/ann/ivfpq.hpp"

#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "kernels.hpp"
#include "ov/ann/kmeans.hpp"
#include "ov/ann/linalg.hpp"
#include "ov/ann/rng.hpp"

namespace ov::ann {

namespace {

constexpr std::size_t kCodewords = 256;

template <class F>
void par_for(std::size_t n, std::size_t grain, F&& f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

// Rotated copies of the first dim components, contiguous.
std::vector<float> rotate_all(std::span<const float> flat, std::size_t n, std::size_t dim,
                              const std::vector<float>& rot) {
  std::vector<float> out(n * dim);
  par_for(n, 256, [&](std::size_t i) {
    const std::vector<float> y = mat_vec(rot, flat.subspan(i * dim, dim), dim);
    std::copy(y.begin(), y.end(), out.begin() + static_cast<std::ptrdiff_t>(i * dim));
  });
  return out;
}

// Nearest codeword of one sub-space by the plain sum, first among equals.
std::uint8_t nearest_code(const float* sub, const float* book, std::size_t dsub) {
  float best = FLT_MAX;
  std::size_t best_c = 0;
  for (std::size_t c = 0; c < kCodewords; ++c) {
    const float s = detail::plain_sq(sub, book + c * dsub, dsub);
    if (s < best) {
      best = s;
      best_c = c;
    }
  }
  return static_cast<std::uint8_t>(best_c);
}

std::uint8_t quantise(float v) {
  const float r = std::round(v);
  if (std::isnan(r) || r <= 0.0f) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<std::uint8_t>(r);
}

}  // namespace

std::vector<float> train_codebooks(std::span<const float> vectors, std::size_t n, std::size_t dim, std::size_t m,
                                   std::size_t dsub, std::size_t iters, std::uint64_t seed) {
  std::vector<float> books(m * kCodewords * dsub, 0.0f);
  tbb::parallel_for(std::size_t{0}, m, [&](std::size_t j) {
    std::vector<float> sub(n * dsub);
    for (std::size_t i = 0; i < n; ++i)
      std::copy_n(vectors.data() + i * dim + j * dsub, dsub, sub.begin() + static_cast<std::ptrdiff_t>(i * dsub));
    AnnRng rng(seed ^ ((static_cast<std::uint64_t>(j) + 1) * 0x9e3779b9ull));
    const std::vector<float> cent = kmeans_fit(sub, n, dsub, kCodewords, iters, rng);
    std::copy(cent.begin(), cent.end(), books.begin() + static_cast<std::ptrdiff_t>(j * kCodewords * dsub));
  });
  return books;
}

Result<IvfPqIndex> train(const IvfPqParams& params, std::span<const std::vector<float>> training) {
  const std::size_t dim = params.dim, m = params.m;
  if (m == 0 || dim % m != 0) return Error("dim must be divisible by m");
  if (training.empty()) return Error("training set must be non-empty");
  // Guard against out-of-bounds reads rather than trusting the caller.
  if (params.nlist == 0) return Error("nlist must be at least 1");
  for (const auto& v : training)
    if (v.size() < dim) return Error("vector length must be at least dim");
  const std::size_t dsub = dim / m;
  const std::size_t n = training.size();

  AnnRng coarse_rng(params.seed);
  std::vector<float> rot = identity_matrix(dim);
  std::vector<float> x(n * dim);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(training[i].data(), dim, x.begin() + static_cast<std::ptrdiff_t>(i * dim));

  const std::size_t passes = std::max<std::uint64_t>(params.opq_iters, 1);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    const std::vector<float> y = rotate_all(x, n, dim, rot);
    const std::vector<float> books = train_codebooks(y, n, dim, m, dsub, params.kmeans_iters, params.seed);
    if (pass + 1 == passes) break;
    tbb::combinable<std::vector<double>> partial([&] { return std::vector<double>(dim * dim, 0.0); });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<double>& acc = partial.local();
      std::vector<float> yhat(dim);
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const float* yi = y.data() + i * dim;
        for (std::size_t s = 0; s < m; ++s) {
          const float* book = books.data() + s * kCodewords * dsub;
          const std::uint8_t c = nearest_code(yi + s * dsub, book, dsub);
          std::copy_n(book + c * dsub, dsub, yhat.begin() + static_cast<std::ptrdiff_t>(s * dsub));
        }
        const float* xi = x.data() + i * dim;
        for (std::size_t a = 0; a < dim; ++a) {
          if (yhat[a] == 0.0f) continue;
          const double ya = static_cast<double>(yhat[a]);
          double* row = acc.data() + a * dim;
          for (std::size_t b = 0; b < dim; ++b) row[b] += ya * static_cast<double>(xi[b]);
        }
      }
    });
    std::vector<double> mt(dim * dim, 0.0);
    partial.combine_each([&](const std::vector<double>& a) {
      for (std::size_t i = 0; i < mt.size(); ++i) mt[i] += a[i];
    });
    std::vector<float> mf(dim * dim);
    for (std::size_t i = 0; i < mf.size(); ++i) mf[i] = static_cast<float>(mt[i]);
    rot = transpose(procrustes(mf, dim), dim);
  }

  std::vector<float> y = rotate_all(x, n, dim, rot);
  IvfPqIndex idx;
  idx.dim = dim;
  idx.nlist = params.nlist;
  idx.m = m;
  idx.dsub = dsub;
  idx.centroids = kmeans_fit(y, n, dim, params.nlist, params.kmeans_iters, coarse_rng);
  const std::size_t nc = idx.centroid_count();
  par_for(n, 256, [&](std::size_t i) {
    float* yi = y.data() + i * dim;
    const std::uint32_t c = nearest_centroid(yi, idx.centroids, nc, dim);
    const float* cp = idx.centroids.data() + static_cast<std::size_t>(c) * dim;
    for (std::size_t j = 0; j < dim; ++j) yi[j] = yi[j] - cp[j];
  });
  idx.codebooks = train_codebooks(y, n, dim, m, dsub, params.kmeans_iters, params.seed);
  idx.rotation = std::move(rot);
  idx.lists.assign(params.nlist, {});
  return idx;
}

Status add(IvfPqIndex& index, std::span<const AnnItem> items) {
  const std::size_t dim = index.dim, m = index.m, dsub = index.dsub;
  const std::size_t nc = index.centroid_count();
  if (nc == 0 || index.rotation.size() != dim * dim) return Error("index is not trained");
  for (const auto& it : items)
    if (it.vector.size() < dim) return Error("vector length must be at least dim");
  // Positions are 32-bit.
  if (index.ids.size() + items.size() > std::numeric_limits<std::uint32_t>::max()) return Error("index is full");
  if (index.lists.size() != index.nlist) rebuild_lists(index);
  const std::size_t n = items.size();
  std::vector<std::uint32_t> list(n);
  std::vector<std::uint8_t> codes(n * m), rcodes(n * dim);
  std::vector<float> rmin(n), rscale(n);
  par_for(n, 64, [&](std::size_t i) {
    const std::vector<float> y = mat_vec(index.rotation, std::span<const float>(items[i].vector).first(dim), dim);
    const std::uint32_t c = nearest_centroid(y.data(), index.centroids, nc, dim);
    list[i] = c;
    std::vector<float> r(dim);
    const float* cp = index.centroids.data() + static_cast<std::size_t>(c) * dim;
    for (std::size_t j = 0; j < dim; ++j) r[j] = y[j] - cp[j];
    for (std::size_t s = 0; s < m; ++s)
      codes[i * m + s] = nearest_code(r.data() + s * dsub, index.codebooks.data() + s * kCodewords * dsub, dsub);
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (float v : y) {
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const float range = hi - lo;
    const float inv = range > 0.0f ? 255.0f / range : 0.0f;
    for (std::size_t j = 0; j < dim; ++j) rcodes[i * dim + j] = quantise((y[j] - lo) * inv);
    rscale[i] = range > 0.0f ? range / 255.0f : 1.0f;
    rmin[i] = lo;
  });
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = static_cast<std::uint32_t>(index.ids.size());
    index.ids.push_back(items[i].id);
    index.list_of.push_back(list[i]);
    index.deleted.push_back(0);
    index.codes.insert(index.codes.end(), codes.begin() + static_cast<std::ptrdiff_t>(i * m),
                       codes.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    index.refine_codes.insert(index.refine_codes.end(), rcodes.begin() + static_cast<std::ptrdiff_t>(i * dim),
                              rcodes.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    index.refine_min.push_back(rmin[i]);
    index.refine_scale.push_back(rscale[i]);
    index.lists[list[i]].push_back(p);
  }
  return {};
}

Result<std::vector<Neighbor>> ivfpq_search(const IvfPqIndex& index, std::span<const float> query, std::uint64_t k,
                                           const IvfPqSearchParams& params, const IdFilter& filter) {
  const std::size_t dim = index.dim, m = index.m, dsub = index.dsub;
  if (query.size() < dim) return Error("query length must be at least dim");
  std::vector<Neighbor> out;
  if (k == 0 || index.ids.empty()) return out;
  const std::size_t nc = std::min<std::size_t>(index.centroid_count(), index.lists.size());
  const std::vector<float> q = mat_vec(index.rotation, query.first(dim), dim);

  std::vector<std::pair<std::uint32_t, float>> order(nc);
  for (std::size_t c = 0; c < nc; ++c)
    order[c] = {static_cast<std::uint32_t>(c), detail::l2_sq(q.data(), index.centroids.data() + c * dim, dim)};
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t probes = std::min<std::size_t>(std::max<std::uint64_t>(params.nprobe, 1), nc);

  std::vector<std::pair<std::uint32_t, float>> cand;
  std::vector<float> r(dim), table(m * kCodewords);
  for (std::size_t pi = 0; pi < probes; ++pi) {
    const std::uint32_t c = order[pi].first;
    const float* cp = index.centroids.data() + static_cast<std::size_t>(c) * dim;
    for (std::size_t j = 0; j < dim; ++j) r[j] = q[j] - cp[j];
    for (std::size_t s = 0; s < m; ++s)
      for (std::size_t j = 0; j < kCodewords; ++j)
        table[s * kCodewords + j] =
            detail::plain_sq(r.data() + s * dsub, index.codebooks.data() + (s * kCodewords + j) * dsub, dsub);
    for (std::uint32_t p : index.lists[c]) {
      if (index.deleted[p] == 1) continue;
      if (filter && !filter(index.ids[p])) continue;
      const std::uint8_t* code = index.codes.data() + static_cast<std::size_t>(p) * m;
      float est = 0.0f;
      for (std::size_t s = 0; s < m; ++s) est += table[s * kCodewords + code[s]];
      cand.emplace_back(p, est);
    }
  }

  auto by_dist = [](const auto& a, const auto& b) { return a.second < b.second; };
  if (!params.refine || index.refine_codes.empty()) {
    std::stable_sort(cand.begin(), cand.end(), by_dist);
    const std::size_t take = std::min<std::size_t>(k, cand.size());
    out.reserve(take);
    for (std::size_t i = 0; i < take; ++i) out.push_back({index.ids[cand[i].first], cand[i].second});
    return out;
  }
  const std::uint64_t pool = std::max<std::uint64_t>(params.refine_factor, 1) * k;
  if (cand.size() > pool) {
    // The selection needs a consistent order: NaN estimates go last.
    std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(pool), cand.end(),
                     [](const auto& a, const auto& b) {
                       if (std::isnan(a.second)) return false;
                       if (std::isnan(b.second)) return true;
                       return a.second < b.second;
                     });
    cand.resize(pool);
  }
  out.reserve(cand.size());
  for (const auto& [p, est] : cand) {
    const std::uint8_t* code = index.refine_codes.data() + static_cast<std::size_t>(p) * dim;
    const float lo = index.refine_min[p], step = index.refine_scale[p];
    float s = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) {
      const float dec = lo + step * static_cast<float>(code[i]);
      const float e = q[i] - dec;
      s += e * e;
    }
    out.push_back({index.ids[p], s});
  }
  std::stable_sort(out.begin(), out.end(), [](const Neighbor& a, const Neighbor& b) { return a.distance < b.distance; });
  if (out.size() > k) out.resize(k);
  return out;
}

void rebuild_lists(IvfPqIndex& index) {
  std::vector<std::vector<std::uint32_t>> lists(index.nlist);
  for (std::size_t p = 0; p < index.list_of.size(); ++p)
    if (index.list_of[p] < lists.size()) lists[index.list_of[p]].push_back(static_cast<std::uint32_t>(p));
  index.lists = std::move(lists);
}

}  // namespace ov::ann
