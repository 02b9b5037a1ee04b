#include "ov/compute/mining/subgraph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "ov/compute/mining/association.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

using EdgeList = std::vector<PatternEdge>;

// Host lookups built once per run: nodes by label (ascending) and each
// node's out-entries sorted for membership tests.
struct HostIndex {
  std::map<std::string, std::vector<std::uint64_t>> by_label;
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> out_sorted;

  explicit HostIndex(const LabeledGraph& g) {
    for (std::uint64_t v = 0; v < g.node_labels.size(); ++v) by_label[g.node_labels[v]].push_back(v);
    out_sorted = g.out_edges;
    for (auto& row : out_sorted) std::sort(row.begin(), row.end());
  }
  bool has_edge(std::uint64_t from, std::uint64_t to, const std::string& label) const {
    const auto& row = out_sorted[from];
    return std::binary_search(row.begin(), row.end(), std::make_pair(to, label));
  }
};

// Embeddings are enumerated in an order that places each pattern position
// next to one already placed (so candidates come from host neighbours, not
// from every node of a label), then sorted: the list is the same as the
// depth-first enumeration by position in ascending host order.
class EmbeddingSearch {
 public:
  EmbeddingSearch(const LabeledGraph& host, const HostIndex& index, const SubgraphPattern& pattern)
      : host_(host), index_(index), pattern_(pattern), n_(pattern.nodes.size()) {
    std::vector<char> placed(n_, 0);
    for (std::size_t step = 0; step < n_; ++step) {
      std::size_t next = n_;
      for (std::size_t d = 0; d < n_ && next == n_; ++d) {
        if (placed[d]) continue;
        if (step == 0) next = d;
        for (const auto& e : pattern.edges)
          if ((e.from == d && e.to < n_ && placed[e.to]) || (e.to == d && e.from < n_ && placed[e.from])) next = d;
      }
      if (next == n_)
        for (std::size_t d = 0; d < n_ && next == n_; ++d)
          if (!placed[d]) next = d;
      placed[next] = 1;
      order_.push_back(next);
      std::vector<const PatternEdge*> checks;
      for (const auto& e : pattern.edges)
        if ((e.from == next || e.to == next) && e.from < n_ && e.to < n_ && placed[e.from] && placed[e.to])
          checks.push_back(&e);
      checks_.push_back(std::move(checks));
    }
  }

  Result<std::vector<std::vector<std::uint64_t>>> run() {
    if (n_ == 0) return std::vector<std::vector<std::uint64_t>>{};
    mapping_.assign(n_, 0);
    used_.clear();
    if (!place(0)) return make_error("mining: a subgraph pattern has more than 1000000 embeddings");
    std::sort(found_.begin(), found_.end());
    return std::move(found_);
  }

 private:
  // Host nodes that could take the position placed at `step`: the
  // neighbours of a placed position it is joined to, or its whole label.
  std::vector<std::uint64_t> candidates(std::size_t step) const {
    const std::size_t d = order_[step];
    for (const PatternEdge* e : checks_[step]) {
      if (e->from == e->to) continue;
      const bool out = e->to == d;  // placed -> d
      const std::uint64_t anchor = mapping_[out ? e->from : e->to];
      std::vector<std::uint64_t> c;
      for (const auto& [v, lbl] : out ? host_.out_edges[anchor] : host_.in_edges[anchor])
        if (lbl == e->label && host_.node_labels[v] == pattern_.nodes[d]) c.push_back(v);
      std::sort(c.begin(), c.end());
      c.erase(std::unique(c.begin(), c.end()), c.end());
      return c;
    }
    auto it = index_.by_label.find(pattern_.nodes[d]);
    return it == index_.by_label.end() ? std::vector<std::uint64_t>{} : it->second;
  }

  bool place(std::size_t step) {
    if (step == n_) {
      found_.push_back(mapping_);
      return found_.size() <= kMaxEmbeddings;
    }
    const std::size_t d = order_[step];
    for (std::uint64_t v : candidates(step)) {
      if (used_.count(v)) continue;
      mapping_[d] = v;
      bool ok = true;
      for (const PatternEdge* e : checks_[step])
        if (!index_.has_edge(mapping_[e->from], mapping_[e->to], e->label)) {
          ok = false;
          break;
        }
      if (!ok) continue;
      used_.insert(v);
      const bool within = place(step + 1);
      used_.erase(v);
      if (!within) return false;
    }
    return true;
  }

  const LabeledGraph& host_;
  const HostIndex& index_;
  const SubgraphPattern& pattern_;
  std::size_t n_;
  std::vector<std::size_t> order_;
  std::vector<std::vector<const PatternEdge*>> checks_;
  std::vector<std::uint64_t> mapping_;
  std::unordered_set<std::uint64_t> used_;
  std::vector<std::vector<std::uint64_t>> found_;
};

bool has_pattern_edge(const SubgraphPattern& p, std::uint64_t from, std::uint64_t to, const std::string& label) {
  for (const auto& e : p.edges)
    if (e.from == from && e.to == to && e.label == label) return true;
  return false;
}

}  // namespace

LabeledGraph build_labeled_graph(std::vector<std::string> labels,
                                 const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>& edges) {
  LabeledGraph g;
  const std::size_t n = labels.size();
  g.node_labels = std::move(labels);
  g.out_edges.resize(n);
  g.in_edges.resize(n);
  for (const auto& [s, t, label] : edges) {
    if (s >= n || t >= n) continue;
    g.out_edges[s].emplace_back(t, label);
    g.in_edges[t].emplace_back(s, label);
  }
  return g;
}

SubgraphPattern canonical_form(const SubgraphPattern& pattern) {
  const std::size_t n = pattern.nodes.size();
  std::vector<std::size_t> q(n);
  for (std::size_t i = 0; i < n; ++i) q[i] = i;
  std::vector<std::size_t> position(n);
  SubgraphPattern best, trial;
  bool have = false;
  const auto relabel = [&] {
    for (std::size_t i = 0; i < n; ++i) position[q[i]] = i;
    trial.nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) trial.nodes[i] = pattern.nodes[q[i]];
    trial.edges.clear();
    for (const auto& e : pattern.edges)
      trial.edges.push_back({e.from < n ? position[e.from] : e.from, e.to < n ? position[e.to] : e.to, e.label});
    sort_labelled_edges(trial.edges);
    if (!have || trial.nodes < best.nodes || (trial.nodes == best.nodes && trial.edges < best.edges)) {
      best = trial;
      have = true;
    }
  };
  // The recursive swap scheme; the identity comes first.
  const auto permute = [&](auto&& self, std::size_t d) -> void {
    if (d + 1 >= n) {
      relabel();
      return;
    }
    for (std::size_t i = d; i < n; ++i) {
      std::swap(q[d], q[i]);
      self(self, d + 1);
      std::swap(q[d], q[i]);
    }
  };
  if (n == 0) {
    best.edges = pattern.edges;
    sort_labelled_edges(best.edges);
    return best;
  }
  permute(permute, 0);
  return best;
}

Result<std::vector<std::vector<std::uint64_t>>> find_embeddings(const LabeledGraph& host, const SubgraphPattern& pattern) {
  const HostIndex index(host);
  return EmbeddingSearch(host, index, pattern).run();
}

Result<std::vector<FrequentSubgraph>> mine_frequent_subgraphs(const LabeledGraph& graph, double min_support,
                                                              std::uint64_t max_edges) {
  std::vector<FrequentSubgraph> out;
  if (max_edges == 0) return out;
  if (max_edges > kMaxPatternEdges) return make_error("mining: max_edges must be at most 6");
  std::uint64_t m = 0;
  for (const auto& row : graph.out_edges) m += row.size();
  const double denom = static_cast<double>(std::max<std::uint64_t>(m, 1));
  // ceil(min_support x denom), saturated, at least 1.
  const std::uint64_t min_count = minimum_count(1, min_support * denom);
  const HostIndex index(graph);

  std::vector<SubgraphPattern> candidates;
  {
    std::set<std::tuple<std::string, std::string, std::string>> met;
    for (std::uint64_t v = 0; v < graph.out_edges.size(); ++v)
      for (const auto& [t, label] : graph.out_edges[v])
        if (met.emplace(graph.node_labels[v], label, graph.node_labels[t]).second)
          candidates.push_back({{graph.node_labels[v], graph.node_labels[t]}, {{0, 1, label}}});
  }
  std::set<EdgeList> seen;
  for (std::uint64_t level = 1; !candidates.empty() && level <= max_edges; ++level) {
    std::vector<SubgraphPattern> generated;
    for (const auto& cand : candidates) {
      SubgraphPattern c = canonical_form(cand);
      if (!seen.insert(c.edges).second) continue;
      OV_ASSIGN_OR_RETURN(auto embeddings, EmbeddingSearch(graph, index, c).run());
      if (embeddings.size() < min_count) continue;
      FrequentSubgraph found{c.nodes, c.edges, {}, embeddings.size(), static_cast<double>(embeddings.size()) / denom};
      for (const auto& e : embeddings) found.host_nodes.insert(found.host_nodes.end(), e.begin(), e.end());
      std::sort(found.host_nodes.begin(), found.host_nodes.end());
      found.host_nodes.erase(std::unique(found.host_nodes.begin(), found.host_nodes.end()), found.host_nodes.end());
      out.push_back(std::move(found));
      if (level == max_edges) continue;
      const std::size_t use = std::min<std::size_t>(embeddings.size(), 64);
      const std::uint64_t fresh = c.nodes.size();
      for (std::size_t x = 0; x < use; ++x) {
        const auto& e = embeddings[x];
        const auto position_of = [&](std::uint64_t host_node) -> std::int64_t {
          for (std::size_t p = 0; p < e.size(); ++p)
            if (e[p] == host_node) return static_cast<std::int64_t>(p);
          return -1;
        };
        for (std::uint64_t k = 0; k < e.size(); ++k) {
          const std::uint64_t h = e[k];
          for (const auto& [t, label] : graph.out_edges[h]) {
            const std::int64_t p = position_of(t);
            SubgraphPattern g = c;
            if (p >= 0) {
              if (has_pattern_edge(c, k, static_cast<std::uint64_t>(p), label)) continue;
              g.edges.push_back({k, static_cast<std::uint64_t>(p), label});
            } else {
              g.nodes.push_back(graph.node_labels[t]);
              g.edges.push_back({k, fresh, label});
            }
            generated.push_back(std::move(g));
          }
          for (const auto& [s, label] : graph.in_edges[h]) {
            const std::int64_t p = position_of(s);
            SubgraphPattern g = c;
            if (p >= 0) {
              if (has_pattern_edge(c, static_cast<std::uint64_t>(p), k, label)) continue;
              g.edges.push_back({static_cast<std::uint64_t>(p), k, label});
            } else {
              g.nodes.push_back(graph.node_labels[s]);
              g.edges.push_back({fresh, k, label});
            }
            generated.push_back(std::move(g));
          }
        }
      }
    }
    std::set<EdgeList> level_keys;
    candidates.clear();
    for (const auto& g : generated) {
      SubgraphPattern c = canonical_form(g);
      if (level_keys.insert(c.edges).second) candidates.push_back(std::move(c));
    }
  }
  return out;
}

MotifCounts count_motifs(const LabeledGraph& graph) {
  const std::size_t n = graph.node_labels.size();
  std::vector<std::vector<std::uint64_t>> nb(n);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> directed;
  for (std::uint64_t i = 0; i < graph.out_edges.size() && i < n; ++i)
    for (const auto& [t, label] : graph.out_edges[i]) {
      if (t == i || t >= n) continue;
      nb[i].push_back(t);
      nb[t].push_back(i);
      directed.emplace_back(i, t);
    }
  for (auto& row : nb) {
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
  }
  std::sort(directed.begin(), directed.end());
  directed.erase(std::unique(directed.begin(), directed.end()), directed.end());
  const auto adjacent = [&](std::uint64_t x, std::uint64_t y) { return std::binary_search(nb[x].begin(), nb[x].end(), y); };
  MotifCounts out;
  std::uint64_t closed = 0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t a = 0; a < nb[j].size(); ++a)
      for (std::size_t b = a + 1; b < nb[j].size(); ++b) {
        if (adjacent(nb[j][a], nb[j][b])) ++closed;
        else ++out.wedge;
      }
  out.triangle = closed / 3;
  // Directed out-neighbours, for the b -> c step.
  std::vector<std::vector<std::uint64_t>> succ(n);
  for (const auto& [a, b] : directed) succ[a].push_back(b);
  const auto arc = [&](std::uint64_t x, std::uint64_t y) { return std::binary_search(succ[x].begin(), succ[x].end(), y); };
  std::uint64_t cycles = 0;
  for (const auto& [a, b] : directed)
    for (std::uint64_t c : succ[b])
      if (c != a && c != b && arc(c, a)) ++cycles;
  out.directed_cycle3 = cycles / 3;
  return out;
}

}  // namespace ov::compute
