#include "server/state/graph_ops.hpp"

#include <algorithm>

#include "ov/core/graph.hpp"

namespace ov::server {

uint64_t estimated_memory_bytes(const ov::core::DoxalGraph& g) {
  uint64_t total = 0;
  for (const auto& [id, props] : g.list_nodes()) total += id.size() + props.size() + 64;
  for (const auto& [s, t, props] : g.list_edges()) total += s.size() + t.size() + props.size() + 64;
  return total;
}

std::vector<std::string> lru_eviction_candidates(const ov::core::DoxalGraph& g, uint64_t cap) {
  std::vector<std::pair<uint32_t, std::string>> all;
  {
    auto lock = g.lock_read();
    const auto& map = g.topology().node_map;
    if (map.size() <= cap) return {};
    all.reserve(map.size());
    for (const auto& [id, idx] : map) all.emplace_back(idx, id);
  }
  std::sort(all.begin(), all.end());
  size_t n = all.size() - static_cast<size_t>(cap);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(all[i].second));
  return out;
}

uint64_t evict_lru_nodes(ov::core::DoxalGraph& g, uint64_t cap) {
  auto ids = lru_eviction_candidates(g, cap);
  for (const auto& id : ids) g.remove_node(id);
  return ids.size();
}

uint64_t hibernate_graph(ov::core::DoxalGraph& g) {
  uint64_t n = g.node_count();
  if (n == 0) return 0;
  ov::core::clear_graph(g);
  return n;
}

}  // namespace ov::server
