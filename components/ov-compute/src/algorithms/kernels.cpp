#include "ov/compute/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "ov/compute/props.hpp"

namespace ov::compute {

using ov::types::Value;

namespace {

std::optional<std::vector<double>> embedding_of(const Value& props) {
  const Value* e = props.find("embedding");
  if (!e || !e->is_array() || e->as_array().empty()) return std::nullopt;
  std::vector<double> out;
  out.reserve(e->as_array().size());
  for (const auto& x : e->as_array()) {
    auto d = x.number_f64();
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

std::string text_or_empty(const Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

}  // namespace

std::vector<EmbeddedNode> embedded_nodes(const GraphInput& view) {
  std::vector<EmbeddedNode> out;
  for (NodeIndex i : view.live_nodes()) {
    auto props = decode_properties(view.node_properties_of(i));
    if (!props) continue;
    auto emb = embedding_of(*props);
    if (!emb) continue;
    out.push_back(EmbeddedNode{view.id_of(i), std::move(*emb)});
  }
  return out;
}

std::vector<TypedEmbeddedNode> typed_embedded_nodes(const GraphInput& view,
                                                    const std::optional<std::string>& type_filter) {
  std::vector<TypedEmbeddedNode> out;
  for (NodeIndex i : view.live_nodes()) {
    auto props = decode_properties(view.node_properties_of(i));
    if (!props) continue;
    auto emb = embedding_of(*props);
    if (!emb) continue;
    std::string type;
    if (const Value* nt = props->find("node_type")) type = text_or_empty(nt);
    else type = text_or_empty(props->find("type"));
    if (type_filter && type != *type_filter) continue;
    out.push_back(TypedEmbeddedNode{view.id_of(i), std::move(*emb), std::move(type)});
  }
  return out;
}

namespace {

struct BrandesScratch {
  std::vector<std::int64_t> dist;
  std::vector<double> paths, dep;
  std::vector<NodeIndex> queue;  // doubles as the stack: BFS order, popped from the back
  explicit BrandesScratch(std::size_t slots) : dist(slots, -1), paths(slots, 0.0), dep(slots, 0.0) {
    queue.reserve(slots);
  }
};

DependencyList single_source(const GraphInput& view, NodeIndex s, BrandesScratch& w) {
  w.queue.clear();
  w.dist[s] = 0;
  w.paths[s] = 1.0;
  w.queue.push_back(s);
  for (std::size_t head = 0; head < w.queue.size(); ++head) {
    const NodeIndex v = w.queue[head];
    for (auto e : view.out_edges(v)) {
      const NodeIndex t = view.target_of(e);
      if (w.dist[t] < 0) {
        w.dist[t] = w.dist[v] + 1;
        w.queue.push_back(t);
      }
      if (w.dist[t] == w.dist[v] + 1) w.paths[t] += w.paths[v];
    }
  }
  // Every node taken from the queue went on the stack in the same order.
  // The predecessors of x are the sources of its incoming edges one level
  // up, each parallel edge once; the order in which they receive their
  // share does not change any sum.
  DependencyList out;
  for (std::size_t k = w.queue.size(); k-- > 0;) {
    const NodeIndex x = w.queue[k];
    if (w.paths[x] > 0) {
      for (auto e : view.in_edges(x)) {
        const NodeIndex v = view.source_of(e);
        if (w.dist[v] >= 0 && w.dist[v] + 1 == w.dist[x])
          w.dep[v] = w.dep[v] + (w.paths[v] / w.paths[x]) * (1.0 + w.dep[x]);
      }
    }
    if (x != s && w.dep[x] != 0) out.emplace_back(x, w.dep[x]);  // NaN != 0 holds
  }
  for (NodeIndex x : w.queue) {
    w.dist[x] = -1;
    w.paths[x] = 0.0;
    w.dep[x] = 0.0;
  }
  return out;
}

}  // namespace

std::vector<DependencyList> betweenness_source_dependencies(const GraphInput& view,
                                                            const std::vector<NodeIndex>& nodes,
                                                            const std::vector<NodeIndex>& sources) {
  (void)nodes;  // dense scratch covers every slot of the view
  std::vector<DependencyList> out(sources.size());
  // One scratch per worker thread, reset after each source it serves.
  tbb::enumerable_thread_specific<BrandesScratch> scratch([&] { return BrandesScratch(view.slot_count()); });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sources.size(), 1), [&](const auto& r) {
    auto& w = scratch.local();
    for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = single_source(view, sources[i], w);
  });
  return out;
}

std::vector<Move> louvain_best_moves(const std::vector<std::uint64_t>& batch,
                                     const WeightedAdjacency& adjacency,
                                     const std::vector<double>& degree,
                                     const std::vector<std::uint64_t>& community,
                                     const std::vector<double>& community_total,
                                     double total_degree, double resolution) {
  std::vector<Move> out(batch.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batch.size(), 256), [&](const auto& r) {
    std::vector<std::pair<std::uint64_t, double>> w_to;
    for (std::size_t b = r.begin(); b < r.end(); ++b) {
      const std::uint64_t i = batch[b];
      const std::uint64_t own = community[i];
      const double k = degree[i];
      w_to.clear();
      for (const auto& [j, w] : adjacency[i])
        if (j != i) w_to.emplace_back(community[j], w);
      if (w_to.empty()) {
        out[b] = {i, own};
        continue;
      }
      // Group by community keeping each group's additions in row order.
      std::stable_sort(w_to.begin(), w_to.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
      std::size_t m = 0;
      for (std::size_t x = 0; x < w_to.size(); ++x) {
        if (m > 0 && w_to[m - 1].first == w_to[x].first) w_to[m - 1].second += w_to[x].second;
        else w_to[m++] = w_to[x];
      }
      w_to.resize(m);
      double own_w = 0.0;
      for (const auto& [c, w] : w_to)
        if (c == own) own_w = w;
      double best = own_w - ((community_total[own] - k) * resolution) * k / total_degree;
      std::uint64_t chosen = own;
      for (const auto& [c, w] : w_to) {
        if (c == own) continue;
        const double gain = w - (community_total[c] * resolution) * k / total_degree;
        if (gain > best + 1e-12) {
          best = gain;
          chosen = c;
        }
      }
      out[b] = {i, chosen};
    }
  });
  return out;
}

double embedding_cosine(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    dot += a[k] * b[k];
    na += a[k] * a[k];
    nb += b[k] * b[k];
  }
  if (na == 0 || nb == 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {

// Runs the first positions in blocks so that a bound on the kept pairs
// also bounds the memory held at any time.
template <class Rec, class Emit>
std::vector<Emit> pairs_in_blocks(const std::vector<Rec>& records, double threshold, std::size_t max_pairs,
                                  bool* truncated, Emit (*make)(const std::vector<Rec>&, std::size_t,
                                                                std::size_t, double)) {
  std::vector<Emit> out;
  if (truncated) *truncated = false;
  const std::size_t n = records.size();
  constexpr std::size_t kBlock = 512;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    std::vector<std::vector<Emit>> lists(end - start);
    std::vector<char> cut(end - start, 0);
    // Pairs held by this block; a list stops growing once the block alone
    // could fill the bound, so memory stays near the bound.
    std::atomic<std::size_t> held{0};
    const std::size_t room = max_pairs ? max_pairs - out.size() : 0;
    tbb::parallel_for(start, end, [&](std::size_t i) {
      auto& l = lists[i - start];
      for (std::size_t j = i + 1; j < n; ++j) {
        const double s = embedding_cosine(records[i].embedding, records[j].embedding);
        if (!(s >= threshold)) continue;
        if (max_pairs && held.fetch_add(1, std::memory_order_relaxed) >= room) {
          cut[i - start] = 1;
          break;
        }
        l.push_back(make(records, i, j, s));
      }
    });
    for (std::size_t b = 0; b < lists.size(); ++b) {
      for (auto& e : lists[b]) {
        if (max_pairs && out.size() >= max_pairs) {
          if (truncated) *truncated = true;
          return out;
        }
        out.push_back(std::move(e));
      }
      if (cut[b]) {
        // Rows race for the shared bound, so a cut row may hold fewer pairs
        // than sequential order gives it; refill from this row on, one row
        // at a time, so the truncated result is always the first pairs.
        const std::size_t i0 = start + b;
        out.resize(out.size() - lists[b].size());
        for (std::size_t i = i0; i < n; ++i) {
          for (std::size_t j = i + 1; j < n; ++j) {
            const double s = embedding_cosine(records[i].embedding, records[j].embedding);
            if (!(s >= threshold)) continue;
            if (out.size() >= max_pairs) {
              if (truncated) *truncated = true;
              return out;
            }
            out.push_back(make(records, i, j, s));
          }
        }
        return out;
      }
    }
  }
  return out;
}

IndexPair make_index(const std::vector<TypedEmbeddedNode>&, std::size_t i, std::size_t j, double s) {
  return {i, j, s};
}
IdPair make_id(const std::vector<EmbeddedNode>& r, std::size_t i, std::size_t j, double s) {
  return {r[i].id, r[j].id, s};
}

}  // namespace

std::vector<IndexPair> cosine_pairs_by_index(const std::vector<TypedEmbeddedNode>& records,
                                             double threshold, std::size_t max_pairs, bool* truncated) {
  return pairs_in_blocks<TypedEmbeddedNode, IndexPair>(records, threshold, max_pairs, truncated, &make_index);
}

std::vector<IdPair> cosine_pairs_by_id(const std::vector<EmbeddedNode>& records, double threshold,
                                       std::size_t max_pairs, bool* truncated) {
  return pairs_in_blocks<EmbeddedNode, IdPair>(records, threshold, max_pairs, truncated, &make_id);
}

}  // namespace ov::compute
