// Orders, cycles, paths, colouring, context views and lifecycle counts.
#include <algorithm>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/props.hpp"

namespace ov::compute {

namespace {
constexpr const char* kCycles = "Graph contains cycles";
}

ov::Result<IdList> topological_order(const GraphInput& view) {
  const std::size_t slots = view.slot_count();
  std::vector<char> disc(slots, 0), fin(slots, 0);
  std::vector<NodeIndex> stack, finish;
  finish.reserve(view.node_count());
  for (NodeIndex r : view.live_nodes()) {
    if (disc[r]) continue;
    stack.push_back(r);
    while (!stack.empty()) {
      const NodeIndex x = stack.back();
      if (!disc[x]) {
        disc[x] = 1;
        for (auto e : view.out_edges(x)) {
          const NodeIndex t = view.target_of(e);
          if (t == x) return ov::Error(kCycles);
          if (!disc[t]) stack.push_back(t);
        }
      } else {
        stack.pop_back();
        if (!fin[x]) {
          fin[x] = 1;
          finish.push_back(x);
        }
      }
    }
  }
  std::reverse(finish.begin(), finish.end());
  std::fill(disc.begin(), disc.end(), 0);
  for (NodeIndex c : finish) {
    std::size_t found = 0;
    stack.assign(1, c);
    while (!stack.empty()) {
      const NodeIndex x = stack.back();
      stack.pop_back();
      if (disc[x]) continue;
      disc[x] = 1;
      if (++found > 1) return ov::Error(kCycles);
      for (auto e : view.in_edges(x)) {
        const NodeIndex s = view.source_of(e);
        if (!disc[s]) stack.push_back(s);
      }
    }
  }
  IdList out;
  out.reserve(finish.size());
  for (NodeIndex x : finish) out.push_back(view.id_of(x));
  return out;
}

std::optional<IdList> find_cycle(const GraphInput& view) {
  const std::size_t slots = view.slot_count();
  std::vector<std::uint8_t> colour(slots, 0);
  std::vector<NodeIndex> parent(slots, 0);
  // Explicit frames (node, next position in its newest-first edge list)
  // keep the recursive visiting order without deep call stacks.
  std::vector<std::pair<NodeIndex, std::size_t>> frames;
  for (NodeIndex r : view.live_nodes()) {
    if (colour[r] != 0) continue;
    colour[r] = 1;
    frames.assign(1, {r, 0});
    while (!frames.empty()) {
      auto& [u, pos] = frames.back();
      const auto& outs = view.nodes[u].out_edges;
      if (pos < outs.size()) {
        const NodeIndex v = view.target_of(outs[outs.size() - 1 - pos]);
        ++pos;
        if (colour[v] == 1) {
          IdList path;
          for (NodeIndex x = u; x != v; x = parent[x]) path.push_back(view.id_of(x));
          path.push_back(view.id_of(v));
          std::reverse(path.begin(), path.end());
          path.push_back(path.front());
          return path;
        }
        if (colour[v] == 0) {
          parent[v] = u;
          colour[v] = 1;
          frames.emplace_back(v, 0);
        }
      } else {
        colour[u] = 2;
        frames.pop_back();
      }
    }
  }
  return std::nullopt;
}

std::optional<IdList> shortest_path(const GraphInput& view, std::string_view source,
                                    std::string_view target) {
  auto s = view.index_of(source);
  auto t = view.index_of(target);
  if (!s || !t) return std::nullopt;
  const std::size_t slots = view.slot_count();
  std::vector<char> reached(slots, 0);
  std::vector<std::int64_t> pred(slots, -1);
  std::vector<NodeIndex> queue{*s};
  reached[*s] = 1;
  for (std::size_t h = 0; h < queue.size(); ++h) {
    const NodeIndex x = queue[h];
    for (auto e : view.out_edges(x)) {
      const NodeIndex y = view.target_of(e);
      if (reached[y]) continue;
      reached[y] = 1;
      pred[y] = x;
      queue.push_back(y);
    }
  }
  if (pred[*t] < 0) return std::nullopt;
  IdList path;
  for (NodeIndex x = *t;; x = static_cast<NodeIndex>(pred[x])) {
    path.push_back(view.id_of(x));
    if (x == *s) break;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

IdList blast_radius(const GraphInput& view, std::string_view node, std::uint64_t max_depth) {
  auto s = view.index_of(node);
  if (!s) return {};
  std::vector<char> reached(view.slot_count(), 0);
  std::vector<std::pair<NodeIndex, std::uint64_t>> queue{{*s, 0}};
  reached[*s] = 1;
  IdList out;
  for (std::size_t h = 0; h < queue.size(); ++h) {
    const auto [n, d] = queue[h];
    if (n != *s) out.push_back(view.id_of(n));
    if (d < max_depth) {
      for (auto e : view.out_edges(n)) {
        const NodeIndex t = view.target_of(e);
        if (reached[t]) continue;
        reached[t] = 1;
        queue.emplace_back(t, d + 1);
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> greedy_coloring(const GraphInput& view) {
  constexpr std::uint64_t kNone = UINT64_MAX;
  std::vector<std::uint64_t> colour(view.slot_count(), kNone);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::vector<char> used;
  for (NodeIndex x : view.live_nodes()) {
    const std::size_t deg = view.nodes[x].out_edges.size() + view.nodes[x].in_edges.size();
    used.assign(deg + 1, 0);
    auto mark = [&](NodeIndex y) {
      if (colour[y] != kNone && colour[y] <= deg) used[colour[y]] = 1;
    };
    for (auto e : view.out_edges(x)) mark(view.target_of(e));
    for (auto e : view.in_edges(x)) mark(view.source_of(e));
    std::uint64_t c = 0;
    while (used[c]) ++c;
    colour[x] = c;
    out.emplace_back(view.id_of(x), c);
  }
  return out;
}

ContextView context_view(const GraphInput& view, std::string_view agent_id,
                         std::uint32_t max_tokens) {
  ContextView cv;
  cv.agent_id = std::string(agent_id);
  auto a = view.index_of(agent_id);
  if (!a) return cv;
  // 4 x max_tokens can pass 32 bits; keep the budget in 64 bits.
  const std::uint64_t budget = 4ull * max_tokens;
  std::uint64_t total = 0;
  std::vector<char> reached(view.slot_count(), 0);
  std::vector<NodeIndex> queue{*a};
  reached[*a] = 1;
  for (std::size_t h = 0; h < queue.size(); ++h) {
    const NodeIndex n = queue[h];
    const Bytes* props = view.node_properties_of(n);
    const std::uint64_t charge = (props ? props->size() : 0) + view.id_of(n).size();
    if (total + charge > budget) break;
    total += charge;
    cv.nodes.push_back(view.id_of(n));
    for (auto e : view.out_edges(n)) {
      const NodeIndex t = view.target_of(e);
      const Bytes* blob = view.first_edge_blob(view.id_of(n), view.id_of(t));
      cv.edges.emplace_back(view.id_of(n), view.id_of(t), blob ? *blob : Bytes{});
      if (!reached[t]) {
        reached[t] = 1;
        queue.push_back(t);
      }
    }
    for (auto e : view.in_edges(n)) {
      const NodeIndex s = view.source_of(e);
      if (!reached[s]) {
        reached[s] = 1;
        queue.push_back(s);
      }
    }
  }
  cv.budget_used = static_cast<std::uint32_t>(total / 4);
  cv.budget_max = max_tokens;
  return cv;
}

LifecycleMetrics lifecycle_metrics(const GraphInput& view) {
  LifecycleMetrics m;
  m.node_count = view.node_count();
  for (const auto& [pair, blobs] : view.edge_properties) m.edge_count += blobs.size();
  for (NodeIndex i : view.live_nodes()) {
    const Bytes* blob = view.node_properties_of(i);
    if (!blob) continue;
    auto props = decode_properties(blob);
    const ov::types::Value* st = props ? props->find("lifecycle_state") : nullptr;
    if (st && st->is_string() && st->as_string() == "archived") ++m.archived_nodes;
    else if (st && st->is_string() && st->as_string() == "compacted") ++m.compacted_nodes;
    else ++m.active_nodes;
  }
  return m;
}

}  // namespace ov::compute
