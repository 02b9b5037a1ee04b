// Similarity edges, candidate resolution and the minimum spanning forest.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/dsu.hpp"
#include "ov/compute/kernels.hpp"
#include "ov/compute/props.hpp"

namespace ov::compute {

SimilarityEdges similarity_edges(const GraphInput& view, double threshold) {
  SimilarityEdges out;
  const auto records = embedded_nodes(view);
  if (records.size() < 2) return out;
  out.edges = cosine_pairs_by_id(records, threshold, kMaxSimilarityPairs, &out.truncated);
  return out;
}

namespace {

// The candidate forest: parent links with path halving, the root of j
// placed over the root of i.
std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

CandidateResolution resolve_candidates(const GraphInput& view, double sim_threshold,
                                       double merge_threshold,
                                       const std::optional<std::string>& node_type) {
  CandidateResolution res;
  const auto recs = typed_embedded_nodes(view, node_type);
  const std::size_t n = recs.size();
  if (n < 2) return res;
  const auto pairs = cosine_pairs_by_index(recs, sim_threshold, kMaxSimilarityPairs, &res.truncated);
  if (pairs.empty()) return res;
  std::vector<std::uint64_t> counter(n, 0), parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  for (const auto& [i, j, s] : pairs) {
    ++counter[i];
    ++counter[j];
  }
  std::vector<std::size_t> unmerged;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const auto& [i, j, s] = pairs[p];
    if (s >= merge_threshold && recs[i].node_type == recs[j].node_type) {
      const auto ri = find_root(parent, i);
      const auto rj = find_root(parent, j);
      if (ri != rj) parent[ri] = rj;
    } else {
      unmerged.push_back(p);
    }
  }
  std::map<std::uint64_t, std::vector<std::uint64_t>> groups;  // root -> members ascending
  std::vector<std::uint64_t> root_of(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    root_of[k] = find_root(parent, k);
    groups[root_of[k]].push_back(k);
  }
  // Best similarity of the retained pairs inside each group.
  std::map<std::uint64_t, double> best;
  for (const auto& [i, j, s] : pairs) {
    if (root_of[i] != root_of[j]) continue;
    auto [it, fresh] = best.emplace(root_of[i], 0.0);
    if (s > it->second) it->second = s;
  }
  // Groups in the order of their first member.
  std::vector<const std::vector<std::uint64_t>*> ordered;
  for (const auto& [root, members] : groups)
    if (members.size() >= 2) ordered.push_back(&members);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->front() < b->front(); });
  for (const auto* members : ordered) {
    CandidateMatch m;
    std::uint64_t canon = members->front();
    for (auto k : *members)
      if (counter[k] >= counter[canon]) canon = k;
    m.canonical = recs[canon].id;
    for (auto k : *members) m.members.push_back(recs[k].id);
    auto it = best.find(root_of[members->front()]);
    m.score = it == best.end() ? 0.0 : it->second;
    m.kind = "same_as";
    res.matches.push_back(std::move(m));
  }
  for (std::size_t p : unmerged) {
    const auto& [i, j, s] = pairs[p];
    if (root_of[i] == root_of[j]) continue;
    res.matches.push_back(CandidateMatch{recs[i].id, {recs[i].id, recs[j].id}, s, "extends"});
  }
  return res;
}

std::vector<std::tuple<std::string, std::string, double>> minimum_spanning_forest(
    const GraphInput& view) {
  std::vector<std::int64_t> work_of(view.slot_count(), -1);
  std::size_t wn = 0;
  for (NodeIndex i : view.live_nodes()) work_of[i] = static_cast<std::int64_t>(wn++);
  struct WEdge {
    std::uint32_t edge;
    double w;
  };
  std::vector<WEdge> edges;
  std::map<std::pair<NodeIndex, NodeIndex>, double> pair_weight;
  for (std::uint32_t e = 0; e < view.edges.size(); ++e) {
    const auto& ed = view.edges[e];
    if (!ed.live) continue;
    auto [it, fresh] = pair_weight.emplace(std::make_pair(ed.source, ed.target), 1.0);
    if (fresh) {
      // The pair's first blob weighs every edge of the pair.
      auto props = decode_properties(view.first_edge_blob(view.id_of(ed.source), view.id_of(ed.target)));
      if (props)
        if (auto w = number_of(props->find("weight"))) it->second = *w;
    }
    edges.push_back({e, it->second});
  }
  // Ascending weight, NaN after every number; equal weights by edge index.
  std::stable_sort(edges.begin(), edges.end(), [](const WEdge& a, const WEdge& b) {
    if (std::isnan(a.w)) return false;
    if (std::isnan(b.w)) return true;
    return a.w < b.w;
  });
  DisjointSetForest dsu(wn);
  std::vector<std::tuple<std::string, std::string, double>> out;
  for (const auto& we : edges) {
    const auto& ed = view.edges[we.edge];
    if (ed.source == ed.target) continue;
    const auto a = static_cast<std::uint64_t>(work_of[ed.source]);
    const auto b = static_cast<std::uint64_t>(work_of[ed.target]);
    if (dsu.find(a) == dsu.find(b)) continue;
    dsu.unite(a, b);
    out.emplace_back(view.id_of(ed.source), view.id_of(ed.target), we.w);
  }
  return out;
}

}  // namespace ov::compute
