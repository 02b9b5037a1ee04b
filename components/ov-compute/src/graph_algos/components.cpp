// Weak and strong components, degree and betweenness centrality.
#include <algorithm>
#include <atomic>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/kernels.hpp"

namespace ov::compute {

namespace {

// Below this frontier size a level is expanded on the calling thread.
constexpr std::size_t kParallelFrontier = 4096;

// One breadth-first level with edge direction ignored: appends to `next`
// the nodes first reached from `frontier`, in exactly the order a queue-based
// search would reach them (frontier order, then each node's outgoing edges
// newest first, then its incoming edges newest first).
void expand_level(const GraphInput& view, const std::vector<NodeIndex>& frontier,
                  std::vector<char>& visited, std::vector<std::atomic<std::uint64_t>>& claim,
                  std::vector<NodeIndex>& next) {
  next.clear();
  if (frontier.size() < kParallelFrontier) {
    for (NodeIndex x : frontier) {
      for (auto e : view.out_edges(x)) {
        const NodeIndex t = view.target_of(e);
        if (!visited[t]) { visited[t] = 1; next.push_back(t); }
      }
      for (auto e : view.in_edges(x)) {
        const NodeIndex s = view.source_of(e);
        if (!visited[s]) { visited[s] = 1; next.push_back(s); }
      }
    }
    return;
  }
  // Pass 1: every unvisited neighbour keeps the smallest (frontier position,
  // edge position) that reaches it; that is the reach a queue would use.
  auto for_each_neighbour = [&](NodeIndex x, auto&& f) {
    std::uint32_t k = 0;
    for (auto e : view.out_edges(x)) f(view.target_of(e), k++);
    for (auto e : view.in_edges(x)) f(view.source_of(e), k++);
  };
  const std::size_t m = frontier.size();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 256), [&](const auto& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      for_each_neighbour(frontier[p], [&](NodeIndex y, std::uint32_t k) {
        if (visited[y]) return;
        const std::uint64_t key = (std::uint64_t(p) << 32) | k;
        auto& c = claim[y];
        std::uint64_t cur = c.load(std::memory_order_relaxed);
        while (key < cur && !c.compare_exchange_weak(cur, key, std::memory_order_relaxed)) {
        }
      });
    }
  });
  // Pass 2: each frontier node lists the neighbours it won, in edge order.
  std::vector<std::vector<NodeIndex>> won(m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 256), [&](const auto& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      for_each_neighbour(frontier[p], [&](NodeIndex y, std::uint32_t k) {
        if (!visited[y] && claim[y].load(std::memory_order_relaxed) == ((std::uint64_t(p) << 32) | k))
          won[p].push_back(y);
      });
    }
  });
  std::vector<std::size_t> offset(m + 1, 0);
  for (std::size_t p = 0; p < m; ++p) offset[p + 1] = offset[p] + won[p].size();
  next.resize(offset[m]);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 256), [&](const auto& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      std::copy(won[p].begin(), won[p].end(), next.begin() + offset[p]);
      for (NodeIndex y : won[p]) {
        visited[y] = 1;
        claim[y].store(UINT64_MAX, std::memory_order_relaxed);
      }
    }
  });
}

}  // namespace

std::vector<IdList> weakly_connected_components(const GraphInput& view) {
  const std::size_t slots = view.slot_count();
  std::vector<char> visited(slots, 0);
  std::vector<std::atomic<std::uint64_t>> claim(slots);
  tbb::parallel_for(std::size_t(0), slots, [&](std::size_t i) { claim[i].store(UINT64_MAX, std::memory_order_relaxed); });
  std::vector<IdList> result;
  std::vector<NodeIndex> frontier, next;
  for (NodeIndex s : view.live_nodes()) {
    if (visited[s]) continue;
    visited[s] = 1;
    IdList component;
    frontier.assign(1, s);
    while (!frontier.empty()) {
      for (NodeIndex x : frontier) component.push_back(view.id_of(x));
      expand_level(view, frontier, visited, claim, next);
      std::swap(frontier, next);
    }
    result.push_back(std::move(component));
  }
  return result;
}

std::vector<std::pair<std::string, double>> degree_centrality_all(const GraphInput& view) {
  const std::size_t n = view.node_count();
  std::vector<std::pair<std::string, double>> out;
  if (n == 0) return out;
  for (NodeIndex i : view.live_nodes()) {
    if (n == 1) {
      out.emplace_back(view.id_of(i), 0.0);
      continue;
    }
    const double deg = double(view.nodes[i].in_edges.size() + view.nodes[i].out_edges.size());
    out.emplace_back(view.id_of(i), deg / double(n - 1));
  }
  return out;
}

ov::Result<double> degree_centrality(const GraphInput& view, std::string_view node_id) {
  const std::size_t m = view.node_count();
  auto idx = view.index_of(node_id);
  if (m == 0 || !idx) return ov::Error("Node '" + std::string(node_id) + "' not found");
  if (m == 1) return 0.0;
  const double deg = double(view.nodes[*idx].in_edges.size() + view.nodes[*idx].out_edges.size());
  return deg / double(m - 1);
}

std::vector<std::pair<std::string, double>> betweenness_centrality(const GraphInput& view) {
  return *betweenness_centrality_until(view, [] { return false; });
}

std::optional<std::vector<std::pair<std::string, double>>> betweenness_centrality_until(
    const GraphInput& view, const std::function<bool()>& stop) {
  const auto nodes = view.live_nodes();
  const std::size_t n = nodes.size();
  std::vector<double> score(view.slot_count(), 0.0);
  // Sources run in chunks, summed chunk by chunk in source order, so the
  // dependency lists held at once stay near a fixed number of entries
  // however large the graph; the chunk follows the observed list lengths.
  constexpr std::size_t kHeldEntries = std::size_t(1) << 24;
  std::size_t chunk = std::clamp<std::size_t>(kHeldEntries / std::max<std::size_t>(n, 1), 1, 256);
  for (std::size_t start = 0; start < n;) {
    if (stop()) return std::nullopt;
    const std::size_t end = std::min(n, start + chunk);
    const std::vector<NodeIndex> sources(nodes.begin() + start, nodes.begin() + end);
    auto lists = betweenness_source_dependencies(view, nodes, sources);
    std::size_t held = 0;
    for (const auto& l : lists) {
      held += l.size();
      for (const auto& [v, d] : l) score[v] += d;
    }
    const std::size_t per_source = std::max<std::size_t>(1, held / sources.size());
    chunk = std::clamp<std::size_t>(kHeldEntries / per_source, 1, 4096);
    start = end;
  }
  const double factor = n >= 3 ? 1.0 / (double(n - 1) * double(n - 2)) : 1.0;
  std::vector<std::pair<std::string, double>> out;
  out.reserve(n);
  for (NodeIndex v : nodes) out.emplace_back(view.id_of(v), score[v] * factor);
  return out;
}

std::vector<IdList> strongly_connected_components(const GraphInput& view) {
  const std::size_t slots = view.slot_count();
  std::vector<std::uint64_t> rindex(slots, 0);
  std::vector<char> done(slots, 0);
  std::vector<NodeIndex> comp_stack;
  std::uint64_t index = 1;
  struct Frame {
    NodeIndex v;
    std::size_t pos;
    bool root;
    std::int64_t child;  // child whose visit just returned, or -1
  };
  std::vector<Frame> frames;
  std::vector<IdList> result;
  for (NodeIndex r : view.live_nodes()) {
    if (rindex[r] != 0) continue;
    rindex[r] = index++;
    frames.push_back({r, 0, true, -1});
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.child >= 0) {
        const NodeIndex w = static_cast<NodeIndex>(f.child);
        f.child = -1;
        if (!done[w] && rindex[w] < rindex[f.v]) {
          rindex[f.v] = rindex[w];
          f.root = false;
        }
      }
      const auto& outs = view.nodes[f.v].out_edges;
      if (f.pos < outs.size()) {
        const NodeIndex w = view.target_of(outs[outs.size() - 1 - f.pos]);
        ++f.pos;
        if (rindex[w] == 0) {
          rindex[w] = index++;
          f.child = w;
          frames.push_back({w, 0, true, -1});
        } else if (!done[w] && rindex[w] < rindex[f.v]) {
          rindex[f.v] = rindex[w];
          f.root = false;
        }
        continue;
      }
      const NodeIndex v = f.v;
      const bool root = f.root;
      frames.pop_back();
      if (!root) {
        comp_stack.push_back(v);
        continue;
      }
      std::size_t from = comp_stack.size();
      while (from > 0 && rindex[v] <= rindex[comp_stack[from - 1]]) --from;
      IdList comp;
      comp.reserve(comp_stack.size() - from + 1);
      for (std::size_t k = from; k < comp_stack.size(); ++k) {
        done[comp_stack[k]] = 1;
        comp.push_back(view.id_of(comp_stack[k]));
      }
      comp_stack.resize(from);
      done[v] = 1;
      comp.push_back(view.id_of(v));
      result.push_back(std::move(comp));
    }
  }
  return result;
}

}  // namespace ov::compute
