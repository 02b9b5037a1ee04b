// In-memory hierarchical navigable small-world graph for approximate
// nearest-neighbour search. Levels come from the id and the seed alone, so
// the index holds no generator and re-inserting an id gives the same level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ov/ann/linalg.hpp"
#include "ov/ann/types.hpp"
#include "ov/util/result.hpp"

namespace ov::ann {

// A node's vector lives in the index's contiguous store (vector_of), which
// keeps neighbour scans cache friendly.
struct HnswNode {
  std::vector<std::vector<std::uint32_t>> neighbors;  // one list per layer 0..level
  std::uint64_t id = 0;
};

// (position, id, distance); ordered by distance, NaN by IEEE total order, then id.
struct HnswCandidate {
  std::uint32_t pos = 0;
  std::uint64_t id = 0;
  float distance = 0.0f;
};
bool candidate_less(const HnswCandidate& a, const HnswCandidate& b);

// Level of a node with this id: SplitMix64 of id + seed turned into a
// geometric draw, capped at 32.
std::uint64_t hnsw_level(std::uint64_t id, std::uint64_t seed, double level_mult);

struct HnswParams {
  std::size_t dim = 0;
  std::size_t max_connections = 16;
  std::size_t max_connections0 = 32;
  std::size_t ef_construction = 200;
  std::uint64_t seed = 15074067;
  double level_mult = 0.36067376022224085;  // 1 / ln 16
  AnnMetric metric = AnnMetric::L2;
};

class HnswIndex {
 public:
  explicit HnswIndex(const HnswParams& p);

  // "vector length must equal dim" on a wrong length; nothing is inserted then.
  Status insert(std::uint64_t id, std::span<const float> vector);
  // Stops at the first failing item; earlier items stay inserted.
  Status insert_batch(std::span<const AnnItem> items);

  // At most k (id, distance) pairs nearest first; ef below k counts as k.
  Result<std::vector<Neighbor>> search(std::span<const float> query, std::size_t k, std::size_t ef) const;

  std::uint32_t greedy_closest(const float* q, std::uint32_t start, std::size_t layer) const;
  std::vector<HnswCandidate> search_layer(const float* q, std::uint32_t entry, std::size_t ef,
                                          std::size_t layer) const;

  const std::optional<std::uint32_t>& entry_point() const { return entry_point_; }
  const std::vector<HnswNode>& nodes() const { return nodes_; }
  const float* vector_of(std::uint32_t pos) const { return vectors_.data() + static_cast<std::size_t>(pos) * dim_; }
  std::size_t dim() const { return dim_; }
  std::uint64_t max_level() const { return max_level_; }
  AnnMetric metric() const { return metric_; }
  std::size_t size() const { return nodes_.size(); }

 private:
  float dist(const float* a, const float* b) const;

  std::optional<std::uint32_t> entry_point_;
  std::vector<HnswNode> nodes_;
  std::vector<float> vectors_;  // node p at p * dim
  std::size_t dim_;
  std::size_t max_connections_;
  std::size_t max_connections0_;
  std::size_t ef_construction_;
  std::uint64_t seed_;
  double level_mult_;
  std::uint64_t max_level_ = 0;
  AnnMetric metric_;
};

}  // namespace ov::ann
