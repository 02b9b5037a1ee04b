// The kernels over a graph view as the request handlers hold it: each call
// copies the view into the kernels' input (same indexes and edge order)
// and runs the kernel on the copy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/kernels.hpp"
#include "ov/compute/weighted.hpp"

namespace ov::core {
struct GraphView;
}

namespace ov::compute {

using CoreView = ov::core::GraphView;

ov::Result<IdList> topological_order(const CoreView& view);
std::optional<IdList> find_cycle(const CoreView& view);
std::optional<IdList> shortest_path(const CoreView& view, std::string_view source, std::string_view target);
IdList blast_radius(const CoreView& view, std::string_view node, std::uint64_t max_depth);
std::vector<std::pair<std::string, std::uint64_t>> greedy_coloring(const CoreView& view);
ContextView context_view(const CoreView& view, std::string_view agent_id, std::uint32_t max_tokens);
LifecycleMetrics lifecycle_metrics(const CoreView& view);
std::vector<IdList> weakly_connected_components(const CoreView& view);
std::vector<std::pair<std::string, double>> degree_centrality_all(const CoreView& view);
std::vector<std::pair<std::string, double>> graph_view_pagerank(const CoreView& view, double damping,
                                                                std::uint64_t iterations);
std::vector<AdjacencyRow> graph_view_adjacency_rows(const CoreView& view);
std::vector<std::pair<std::string, double>> personalized_pagerank(
    const CoreView& view, const std::vector<std::pair<std::string, double>>& seeds, double damping,
    std::uint64_t iterations);
std::vector<std::pair<std::string, double>> betweenness_centrality(const CoreView& view);
std::optional<std::vector<std::pair<std::string, double>>> betweenness_centrality_until(
    const CoreView& view, const std::function<bool()>& stop);
ov::Result<double> degree_centrality(const CoreView& view, std::string_view node_id);
std::vector<IdList> strongly_connected_components(const CoreView& view);
SimilarityEdges similarity_edges(const CoreView& view, double threshold);
CandidateResolution resolve_candidates(const CoreView& view, double sim_threshold, double merge_threshold,
                                       const std::optional<std::string>& node_type);
std::vector<std::tuple<std::string, std::string, double>> minimum_spanning_forest(const CoreView& view);
CommunityResult modularity_communities(const CoreView& view, double resolution);
std::vector<EmbeddedNode> embedded_nodes(const CoreView& view);
std::vector<TypedEmbeddedNode> typed_embedded_nodes(const CoreView& view,
                                                    const std::optional<std::string>& type_filter);

}  // namespace ov::compute
