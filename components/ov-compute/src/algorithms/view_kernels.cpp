#include "ov/compute/view_kernels.hpp"

#include "ov/compute/live_graph.hpp"
#include "ov/core/graph_view.hpp"

namespace ov::compute {

ov::Result<IdList> topological_order(const CoreView& v) { return topological_order(from_graph_view(v)); }
std::optional<IdList> find_cycle(const CoreView& v) { return find_cycle(from_graph_view(v)); }
std::optional<IdList> shortest_path(const CoreView& v, std::string_view s, std::string_view t) {
  return shortest_path(from_graph_view(v), s, t);
}
IdList blast_radius(const CoreView& v, std::string_view node, std::uint64_t max_depth) {
  return blast_radius(from_graph_view(v), node, max_depth);
}
std::vector<std::pair<std::string, std::uint64_t>> greedy_coloring(const CoreView& v) {
  return greedy_coloring(from_graph_view(v));
}
ContextView context_view(const CoreView& v, std::string_view agent_id, std::uint32_t max_tokens) {
  return context_view(from_graph_view(v), agent_id, max_tokens);
}
LifecycleMetrics lifecycle_metrics(const CoreView& v) { return lifecycle_metrics(from_graph_view(v)); }
std::vector<IdList> weakly_connected_components(const CoreView& v) {
  return weakly_connected_components(from_graph_view(v));
}
std::vector<std::pair<std::string, double>> degree_centrality_all(const CoreView& v) {
  return degree_centrality_all(from_graph_view(v));
}
std::vector<std::pair<std::string, double>> graph_view_pagerank(const CoreView& v, double damping,
                                                                std::uint64_t iterations) {
  return graph_view_pagerank(from_graph_view(v), damping, iterations);
}
std::vector<AdjacencyRow> graph_view_adjacency_rows(const CoreView& v) {
  return graph_view_adjacency_rows(from_graph_view(v));
}
std::vector<std::pair<std::string, double>> personalized_pagerank(
    const CoreView& v, const std::vector<std::pair<std::string, double>>& seeds, double damping,
    std::uint64_t iterations) {
  return personalized_pagerank(from_graph_view(v), seeds, damping, iterations);
}
std::vector<std::pair<std::string, double>> betweenness_centrality(const CoreView& v) {
  return betweenness_centrality(from_graph_view(v));
}
std::optional<std::vector<std::pair<std::string, double>>> betweenness_centrality_until(
    const CoreView& v, const std::function<bool()>& stop) {
  return betweenness_centrality_until(from_graph_view(v), stop);
}
ov::Result<double> degree_centrality(const CoreView& v, std::string_view node_id) {
  return degree_centrality(from_graph_view(v), node_id);
}
std::vector<IdList> strongly_connected_components(const CoreView& v) {
  return strongly_connected_components(from_graph_view(v));
}
SimilarityEdges similarity_edges(const CoreView& v, double threshold) {
  return similarity_edges(from_graph_view(v), threshold);
}
CandidateResolution resolve_candidates(const CoreView& v, double sim_threshold, double merge_threshold,
                                       const std::optional<std::string>& node_type) {
  return resolve_candidates(from_graph_view(v), sim_threshold, merge_threshold, node_type);
}
std::vector<std::tuple<std::string, std::string, double>> minimum_spanning_forest(const CoreView& v) {
  return minimum_spanning_forest(from_graph_view(v));
}
CommunityResult modularity_communities(const CoreView& v, double resolution) {
  return modularity_communities(from_graph_view(v), resolution);
}
std::vector<EmbeddedNode> embedded_nodes(const CoreView& v) { return embedded_nodes(from_graph_view(v)); }
std::vector<TypedEmbeddedNode> typed_embedded_nodes(const CoreView& v,
                                                    const std::optional<std::string>& type_filter) {
  return typed_embedded_nodes(from_graph_view(v), type_filter);
}

}  // namespace ov::compute
