// Whole-graph queries and kernels over a private graph copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/compute/graph_input.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

using IdList = std::vector<std::string>;

// Orders and cycles.
ov::Result<IdList> topological_order(const GraphInput& view);
std::optional<IdList> find_cycle(const GraphInput& view);

// Paths.
std::optional<IdList> shortest_path(const GraphInput& view, std::string_view source,
                                    std::string_view target);
IdList blast_radius(const GraphInput& view, std::string_view node, std::uint64_t max_depth);

// Colouring: smallest colour unused by already coloured neighbours.
std::vector<std::pair<std::string, std::uint64_t>> greedy_coloring(const GraphInput& view);

struct ContextView {
  std::string agent_id;
  IdList nodes;
  std::vector<std::tuple<std::string, std::string, Bytes>> edges;
  std::uint32_t budget_used = 0;
  std::uint32_t budget_max = 0;
};
ContextView context_view(const GraphInput& view, std::string_view agent_id,
                         std::uint32_t max_tokens);

struct LifecycleMetrics {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t total_mutations = 0;
  std::uint64_t last_prune_removed = 0;
  std::uint64_t active_nodes = 0;
  std::uint64_t compacted_nodes = 0;
  std::uint64_t archived_nodes = 0;
};
LifecycleMetrics lifecycle_metrics(const GraphInput& view);

// Components and centralities.
std::vector<IdList> weakly_connected_components(const GraphInput& view);
std::vector<std::pair<std::string, double>> degree_centrality_all(const GraphInput& view);
std::vector<std::pair<std::string, double>> betweenness_centrality(const GraphInput& view);
// The same, asking `stop` between chunks of sources; none once it answers
// true (a caller's time-out or cancel).
std::optional<std::vector<std::pair<std::string, double>>> betweenness_centrality_until(
    const GraphInput& view, const std::function<bool()>& stop);
ov::Result<double> degree_centrality(const GraphInput& view, std::string_view node_id);
std::vector<IdList> strongly_connected_components(const GraphInput& view);

// Embedding similarity. Results are bounded (see kMaxSimilarityPairs):
// `truncated` says the bound cut them short.
inline constexpr std::size_t kMaxSimilarityPairs = 5'000'000;
struct SimilarityEdges {
  std::vector<std::tuple<std::string, std::string, double>> edges;
  bool truncated = false;
};
SimilarityEdges similarity_edges(const GraphInput& view, double threshold);

struct CandidateMatch {
  std::string canonical;
  IdList members;
  double score = 0;
  std::string kind;  // "same_as" or "extends"
};
struct CandidateResolution {
  std::vector<CandidateMatch> matches;
  bool truncated = false;
};
CandidateResolution resolve_candidates(const GraphInput& view, double sim_threshold,
                                       double merge_threshold,
                                       const std::optional<std::string>& node_type);

// Kruskal over the edges, direction ignored, weights from "weight".
std::vector<std::tuple<std::string, std::string, double>> minimum_spanning_forest(
    const GraphInput& view);

// Multi-level modularity optimisation with colour-class parallel moves,
// bounded by a time budget; `budget_exhausted` says the budget stopped it.
struct CommunityResult {
  std::vector<IdList> communities;
  bool budget_exhausted = false;
};
inline constexpr double kCommunityBudgetSeconds = 15.0;
CommunityResult modularity_communities(const GraphInput& view, double resolution,
                                       double budget_seconds = kCommunityBudgetSeconds);
// The throw-away graph of an ephemeral request: ids and edge pairs only.
CommunityResult community_detect_ephemeral(const IdList& node_ids,
                                           const std::vector<std::pair<std::string, std::string>>& edges,
                                           double resolution);

}  // namespace ov::compute
