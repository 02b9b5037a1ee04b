#include "ov/ann/flat.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kernels.hpp"

namespace ov::ann {

Status FlatIndex::add_batch(std::span<const AnnItem> items) {
  ids_.reserve(ids_.size() + items.size());
  vectors_.reserve(vectors_.size() + items.size() * dim_);
  for (const AnnItem& it : items) {
    if (it.vector.size() != dim_) return Error("vector length must equal dim");
    ids_.push_back(it.id);
    vectors_.insert(vectors_.end(), it.vector.begin(), it.vector.end());
  }
  return {};
}

Result<std::vector<Neighbor>> FlatIndex::search_candidates(std::span<const float> query,
                                                           std::span<const std::uint64_t> candidates,
                                                           std::size_t k, AnnMetric metric) const {
  if (query.size() != dim_) return Error("query length must equal dim");
  std::vector<Neighbor> out;
  if (k == 0) return out;
  std::unordered_map<std::uint64_t, std::size_t> row_of;
  row_of.reserve(ids_.size());
  for (std::size_t r = 0; r < ids_.size(); ++r) row_of.emplace(ids_[r], r);  // first row wins
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(candidates.size());
  for (std::uint64_t id : candidates) {
    if (!seen.insert(id).second) continue;
    auto it = row_of.find(id);
    if (it == row_of.end()) continue;
    out.push_back({id, detail::dist(metric, query.data(), vectors_.data() + it->second * dim_, dim_)});
  }
  // NaN compares equal to everything here, so the ids decide.
  std::stable_sort(out.begin(), out.end(), [](const Neighbor& a, const Neighbor& b) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    return a.id < b.id;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace ov::ann
