#include "ov/compute/dsu.hpp"

namespace ov::compute {

DisjointSetForest::DisjointSetForest(std::size_t n) : parent_(n), rank_(n, 0) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::uint64_t DisjointSetForest::find(std::uint64_t x) {
  while (parent_[x] != x) {
    parent_[x] = parent_[parent_[x]];
    x = parent_[x];
  }
  return x;
}

void DisjointSetForest::unite(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t ra = find(a);
  const std::uint64_t rb = find(b);
  if (ra == rb) return;
  if (rank_[ra] == rank_[rb]) {
    parent_[rb] = ra;
    ++rank_[ra];
  } else if (rank_[ra] > rank_[rb]) {
    parent_[rb] = ra;
  } else {
    parent_[ra] = rb;
  }
}

}  // namespace ov::compute
