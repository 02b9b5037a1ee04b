// Exact vector store used to re-rank candidate pools of the approximate indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ov/ann/linalg.hpp"
#include "ov/ann/types.hpp"
#include "ov/util/result.hpp"

namespace ov::ann {

class FlatIndex {
 public:
  explicit FlatIndex(std::size_t dim) : dim_(dim) {}

  // Appends in order; a vector of the wrong length stops the batch with
  // "vector length must equal dim", leaving the earlier items added.
  Status add_batch(std::span<const AnnItem> items);

  // Exact top k among the candidate ids, nearest first, ties by ascending id.
  // Unknown and repeated candidate ids are ignored. When several rows carry
  // one id, the earliest row is scored.
  Result<std::vector<Neighbor>> search_candidates(std::span<const float> query,
                                                  std::span<const std::uint64_t> candidates,
                                                  std::size_t k, AnnMetric metric) const;

  std::size_t dim() const { return dim_; }
  std::size_t size() const { return ids_.size(); }
  const std::vector<std::uint64_t>& ids() const { return ids_; }
  const std::vector<float>& vectors() const { return vectors_; }

 private:
  std::vector<std::uint64_t> ids_;
  std::vector<float> vectors_;
  std::size_t dim_;
};

}  // namespace ov::ann
