// Disjoint-set forest with path halving and union by rank.
#pragma once

#include <cstdint>
#include <vector>

namespace ov::compute {

class DisjointSetForest {
 public:
  explicit DisjointSetForest(std::size_t n = 0);
  static DisjointSetForest create(std::size_t n) { return DisjointSetForest(n); }
  std::uint64_t find(std::uint64_t x);
  void unite(std::uint64_t a, std::uint64_t b);  // "union"
  std::size_t size() const { return parent_.size(); }
  const std::vector<std::uint64_t>& parent() const { return parent_; }
  const std::vector<std::uint32_t>& rank() const { return rank_; }

 private:
  std::vector<std::uint64_t> parent_;
  std::vector<std::uint32_t> rank_;
};

}  // namespace ov::compute
