#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "ov/compute/community.hpp"
#include "ov/compute/louvain.hpp"

namespace ov::compute {

double community_density(const ProjectedGraph& g, const std::vector<std::uint64_t>& members) {
  if (g.index_of.empty()) return 1.0;
  const std::unordered_set<std::uint64_t> inside_set(members.begin(), members.end());
  double sum = 0.0, inside = 0.0;
  for (std::uint64_t id : members) {
    auto it = g.index_of.find(id);
    if (it == g.index_of.end()) continue;
    for (const auto* list : {&g.out_lists[it->second], &g.in_lists[it->second]})
      for (const auto& [other, w] : *list) {
        sum += w;
        if (inside_set.count(g.ids[other])) inside += w;
      }
  }
  return sum > 0.0 ? std::min(1.0, std::max(0.0, inside / sum)) : 1.0;
}

std::vector<std::uint64_t> label_propagation(const ProjectedGraph& graph, std::uint64_t max_iterations, bool weighted) {
  const std::size_t n = graph.ids.size();
  std::vector<std::uint64_t> label(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = i;
  std::vector<std::uint64_t> neighbours;
  std::map<std::uint64_t, double> strength;  // neighbour -> summed weight, out entries first
  std::map<std::uint64_t, double> tally;     // label -> vote, ascending labels
  for (std::uint64_t pass = 1;; ++pass) {
    bool changed = false;
    for (std::uint64_t m = 0; m < n; ++m) {
      neighbours.clear();
      strength.clear();
      for (const auto& [t, w] : graph.out_lists[m])
        if (t != m) {
          neighbours.push_back(t);
          strength[t] += w;
        }
      for (const auto& [s, w] : graph.in_lists[m])
        if (s != m) {
          neighbours.push_back(s);
          strength[s] += w;
        }
      if (neighbours.empty()) continue;
      std::sort(neighbours.begin(), neighbours.end());
      neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
      tally.clear();
      for (std::uint64_t u : neighbours) tally[label[u]] += weighted ? strength[u] : 1.0;
      std::uint64_t best = label[m];
      double best_vote = std::numeric_limits<double>::lowest();
      for (const auto& [l, vote] : tally)
        if (vote > best_vote) {  // NaN never wins
          best_vote = vote;
          best = l;
        }
      if (best != label[m]) changed = true;
      label[m] = best;  // seen by the nodes after it in this pass
    }
    if (!changed || pass >= max_iterations) break;
  }
  return label;
}

CommunityDetection detect_communities(const ProjectedGraph& graph, CommunityAlgorithm algorithm, double resolution,
                                   std::uint64_t max_iterations, std::uint64_t seed, bool weighted) {
  CommunityDetection out;
  const std::size_t n = graph.ids.size();
  std::vector<std::uint64_t> labels;
  if (algorithm == CommunityAlgorithm::LabelPropagation) {
    if (n == 0) return out;
    labels = label_propagation(graph, max_iterations, weighted);
  } else {
    const double gamma = resolution > 0.0 ? resolution : 1.0;
    out.modularity = 0.0;
    if (n == 0) return out;
    // Each directed edge once, in both directions; a self-loop once.
    std::vector<RowAccumulator> acc(n);
    for (std::uint64_t m = 0; m < n; ++m)
      for (const auto& [t, w] : graph.out_lists[m]) add_undirected_edge(acc, m, t, w);
    WeightedAdjacency lists(n);
    for (std::size_t i = 0; i < n; ++i) lists[i] = into_sorted_row(std::move(acc[i]));
    LouvainOptions opts;
    opts.seed = seed;
    opts.resolution = gamma;
    opts.max_sweeps = std::max<std::uint64_t>(max_iterations, 1);
    opts.max_levels = 50;
    labels = louvain_communities(lists, opts);
    out.modularity = modularity_score(lists, labels, gamma);
  }
  for (auto& members : group_by_label(labels, graph.ids)) {
    const double density = community_density(graph, members);
    out.communities.push_back({std::move(members), density});
  }
  return out;
}

}  // namespace ov::compute
