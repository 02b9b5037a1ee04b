// IVF-PQ approximate index: learned orthogonal rotation, inverted lists over
// coarse centroids, 8-bit product codes of residuals, and an 8-bit scalar
// code per stored vector for re-ranking. Squared Euclidean distance only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ov/ann/types.hpp"
#include "ov/util/result.hpp"

namespace ov::ann {

struct IvfPqParams {
  std::uint64_t dim = 0;
  std::uint64_t nlist = 0;
  std::uint64_t m = 0;
  std::uint64_t kmeans_iters = 0;
  std::uint64_t opq_iters = 0;
  std::uint64_t seed = 0;
};

struct IvfPqSearchParams {
  std::uint64_t nprobe = 1;
  std::uint64_t refine_factor = 1;
  bool refine = false;
};

struct IvfPqIndex {
  std::uint64_t dim = 0;
  std::uint64_t nlist = 0;
  std::uint64_t m = 0;
  std::uint64_t dsub = 0;
  std::vector<float> rotation;    // dim x dim, row-major
  std::vector<float> centroids;   // rows of dim, in rotated space
  std::vector<float> codebooks;   // m x 256 x dsub
  std::vector<std::uint8_t> codes;         // n x m
  std::vector<std::uint8_t> refine_codes;  // n x dim (may be empty)
  std::vector<float> refine_min;
  std::vector<float> refine_scale;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint32_t> list_of;
  std::vector<std::uint8_t> deleted;  // 1 = deleted
  std::vector<std::vector<std::uint32_t>> lists;

  std::size_t size() const { return ids.size(); }
  std::size_t centroid_count() const { return dim == 0 ? 0 : centroids.size() / dim; }
  bool operator==(const IvfPqIndex&) const = default;
};

using IdFilter = std::function<bool(std::uint64_t)>;

// "dim must be divisible by m", "training set must be non-empty".
Result<IvfPqIndex> train(const IvfPqParams& params, std::span<const std::vector<float>> training);
// Appends in input order; every vector needs at least dim components.
Status add(IvfPqIndex& index, std::span<const AnnItem> items);
// At most k (id, squared distance in the rotated space) pairs, nearest first.
Result<std::vector<Neighbor>> ivfpq_search(const IvfPqIndex& index, std::span<const float> query, std::uint64_t k,
                                           const IvfPqSearchParams& params, const IdFilter& filter = {});
void rebuild_lists(IvfPqIndex& index);

// Codebook training for all m sub-spaces (exposed for the rotation learner's tests).
std::vector<float> train_codebooks(std::span<const float> vectors, std::size_t n, std::size_t dim, std::size_t m,
                                   std::size_t dsub, std::size_t iters, std::uint64_t seed);

}  // namespace ov::ann
