// Louvain communities over a weighted adjacency, modularity, and the
// SplitMix64 generator that seeds every randomised kernel here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ov/compute/weighted.hpp"

namespace ov::compute {

struct SplitMix64 {
  std::uint64_t state;
  explicit SplitMix64(std::uint64_t seed) : state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

struct LouvainOptions {
  std::optional<std::uint64_t> seed;
  double resolution = 1.0;
  std::uint64_t max_sweeps = 100;
  std::uint64_t max_levels = 50;
};

// The seeded visiting order of one level (Fisher-Yates from the back).
std::vector<std::uint64_t> seeded_visit_order(std::uint64_t n, std::optional<std::uint64_t> seed);
std::vector<std::uint64_t> louvain_communities(const WeightedAdjacency& adj,
                                               const LouvainOptions& opts);
double modularity_score(const WeightedAdjacency& adj, const std::vector<std::uint64_t>& labels,
                        double resolution);

}  // namespace ov::compute
