// Weighted adjacency rows over dense node indexes, the weighted digraph of
// PageRank and the power iteration itself.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/compute/graph_input.hpp"

namespace ov::compute {

using WeightedRow = std::vector<std::pair<std::uint64_t, double>>;
using WeightedAdjacency = std::vector<WeightedRow>;
using RowAccumulator = std::unordered_map<std::uint64_t, double>;

// Undirected add rule: both rows gain w, a self-loop gains w once.
void add_undirected_edge(std::vector<RowAccumulator>& rows, std::uint64_t u, std::uint64_t v,
                         double w);
WeightedRow into_sorted_row(RowAccumulator&& acc);
std::vector<std::vector<std::uint64_t>> group_by_label(const std::vector<std::uint64_t>& labels,
                                                       const std::vector<std::uint64_t>& ids);

struct WeightedDigraph {
  std::vector<std::string> ids;
  WeightedAdjacency out_rows;
  std::unordered_map<std::string, std::uint64_t> position_of;
  WeightedAdjacency in_rows;
};

struct AdjacencyRow {
  std::string id;
  std::vector<std::pair<std::string, double>> entries;
};

std::vector<AdjacencyRow> graph_view_adjacency_rows(const GraphInput& view);
WeightedDigraph build_weighted_digraph(const std::vector<AdjacencyRow>& rows);
// The iteration is spread over the data-parallel pool; per-target sums keep
// ascending source order, so scores do not depend on the thread count.
std::vector<double> pagerank_scores(const WeightedDigraph& graph, double damping,
                                    std::uint64_t max_iterations, double tolerance);
std::vector<std::pair<std::string, double>> graph_view_pagerank(const GraphInput& view,
                                                                double damping,
                                                                std::uint64_t iterations);

// Restart walk over the view's container (no dangling redistribution).
std::vector<std::pair<std::string, double>> personalized_pagerank(
    const GraphInput& view, const std::vector<std::pair<std::string, double>>& seeds,
    double damping, std::uint64_t iterations);

}  // namespace ov::compute
