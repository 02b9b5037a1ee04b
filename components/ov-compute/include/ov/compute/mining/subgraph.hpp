// Frequent subgraph and motif mining over one labelled directed host graph.
// Patterns of labelled nodes and labelled edges grow one edge a level from
// the host's own edges, are kept in canonical form (the smallest relabelling
// over all node orderings) and counted by their embeddings (subgraph
// monomorphisms, automorphic images counted apart). Motifs count open
// wedges, triangles and directed 3-cycles, labels ignored. Pure: equal
// inputs give equal results in equal order.
//
// Limits: `max_edges` above kMaxPatternEdges is refused, and a pattern with
// more than kMaxEmbeddings embeddings stops the run with an error.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

inline constexpr std::uint64_t kMaxPatternEdges = 6;
inline constexpr std::size_t kMaxEmbeddings = 1'000'000;

struct LabeledGraph {
  std::vector<std::string> node_labels;
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> out_edges;  // (target, label)
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> in_edges;   // (source, label)
};

// Edges naming a node index at or beyond the label count are dropped.
LabeledGraph build_labeled_graph(std::vector<std::string> labels,
                                 const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>& edges);

struct PatternEdge {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string label;
  bool operator==(const PatternEdge&) const = default;
  auto operator<=>(const PatternEdge&) const = default;
};

struct SubgraphPattern {
  std::vector<std::string> nodes;  // label by position
  std::vector<PatternEdge> edges;
  bool operator==(const SubgraphPattern&) const = default;
};

struct FrequentSubgraph {
  std::vector<std::string> nodes;
  std::vector<PatternEdge> edges;
  std::vector<std::uint64_t> host_nodes;  // distinct, ascending
  std::uint64_t count = 0;                // embeddings
  double support = 0.0;                   // count / max(1, host edges)
};

struct MotifCounts {
  std::uint64_t wedge = 0;
  std::uint64_t triangle = 0;
  std::uint64_t directed_cycle3 = 0;
  bool operator==(const MotifCounts&) const = default;
};

Result<std::vector<FrequentSubgraph>> mine_frequent_subgraphs(const LabeledGraph& graph, double min_support,
                                                              std::uint64_t max_edges);
MotifCounts count_motifs(const LabeledGraph& graph);

SubgraphPattern canonical_form(const SubgraphPattern& pattern);
// Every embedding (host node per pattern position), depth first in
// ascending host order; fails beyond kMaxEmbeddings.
Result<std::vector<std::vector<std::uint64_t>>> find_embeddings(const LabeledGraph& host, const SubgraphPattern& pattern);

}  // namespace ov::compute
