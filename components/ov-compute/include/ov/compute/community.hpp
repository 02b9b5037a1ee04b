// Community detection over a projected weighted digraph: asynchronous label
// propagation, or Louvain (with its seeded visiting order) on the
// symmetrised weights, and for each community the share of its members'
// incident edge weight that stays inside. Pure: hash tables serve lookups
// only, so replay gives the same members, order and figures.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ov/compute/weighted.hpp"

namespace ov::compute {

// A weighted digraph held by node index: one identifier per node, and per
// node an out-list of (target, weight) and an in-list of (source, weight).
struct ProjectedGraph {
  std::vector<std::uint64_t> ids;
  WeightedAdjacency out_lists;
  WeightedAdjacency in_lists;
  std::unordered_map<std::uint64_t, std::uint64_t> index_of;
};

enum class CommunityAlgorithm { Louvain, LabelPropagation };

struct DetectedCommunity {
  std::vector<std::uint64_t> members;  // identifiers, ascending
  double density = 1.0;
};

struct CommunityDetection {
  std::optional<double> modularity;  // Louvain only
  std::vector<DetectedCommunity> communities;
};

CommunityDetection detect_communities(const ProjectedGraph& graph, CommunityAlgorithm algorithm, double resolution,
                                   std::uint64_t max_iterations, std::uint64_t seed, bool weighted);

// The share of the members' incident edge weight that stays inside (an
// internal edge counted from both ends); 1.0 without weight.
double community_density(const ProjectedGraph& graph, const std::vector<std::uint64_t>& members);

// One label per node index (a node's label is the index whose label spread).
std::vector<std::uint64_t> label_propagation(const ProjectedGraph& graph, std::uint64_t max_iterations, bool weighted);

}  // namespace ov::compute
