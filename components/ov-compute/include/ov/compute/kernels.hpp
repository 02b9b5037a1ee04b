// Data-parallel per-item kernels and the embedding readers they consume.
// Each kernel shares its inputs read-only, keeps per-item state private and
// returns its results in input order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/compute/graph_input.hpp"
#include "ov/compute/weighted.hpp"

namespace ov::compute {

struct EmbeddedNode {
  std::string id;
  std::vector<double> embedding;
};
struct TypedEmbeddedNode {
  std::string id;
  std::vector<double> embedding;
  std::string node_type;
};

// Nodes of the view carrying a usable "embedding" (node-property order).
std::vector<EmbeddedNode> embedded_nodes(const GraphInput& view);
std::vector<TypedEmbeddedNode> typed_embedded_nodes(const GraphInput& view,
                                                    const std::optional<std::string>& type_filter);

using DependencyList = std::vector<std::pair<NodeIndex, double>>;
// One Brandes single-source step per source, sources spread over the pool.
std::vector<DependencyList> betweenness_source_dependencies(const GraphInput& view,
                                                            const std::vector<NodeIndex>& nodes,
                                                            const std::vector<NodeIndex>& sources);

using Move = std::pair<std::uint64_t, std::uint64_t>;
std::vector<Move> louvain_best_moves(const std::vector<std::uint64_t>& batch,
                                     const WeightedAdjacency& adjacency,
                                     const std::vector<double>& degree,
                                     const std::vector<std::uint64_t>& community,
                                     const std::vector<double>& community_total,
                                     double total_degree, double resolution);

// The colour-class decision step of parallel community detection.
inline std::vector<Move> best_community_moves(const WeightedAdjacency& rows,
                                              const std::vector<std::uint64_t>& community,
                                              const std::vector<double>& community_total,
                                              const std::vector<double>& strength, double total,
                                              double resolution, const std::vector<std::uint64_t>& members) {
  return louvain_best_moves(members, rows, strength, community, community_total, total, resolution);
}

double embedding_cosine(const std::vector<double>& a, const std::vector<double>& b);

using IndexPair = std::tuple<std::uint64_t, std::uint64_t, double>;
using IdPair = std::tuple<std::string, std::string, double>;

// `max_pairs` bounds what is kept (0: unbounded); `truncated` tells when the
// bound cut the list short (the kept pairs are the first ones in order).
std::vector<IndexPair> cosine_pairs_by_index(const std::vector<TypedEmbeddedNode>& records,
                                             double threshold, std::size_t max_pairs = 0,
                                             bool* truncated = nullptr);
std::vector<IdPair> cosine_pairs_by_id(const std::vector<EmbeddedNode>& records, double threshold,
                                       std::size_t max_pairs = 0, bool* truncated = nullptr);

}  // namespace ov::compute
