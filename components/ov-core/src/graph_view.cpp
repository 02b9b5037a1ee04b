#include "ov/core/graph_view.hpp"

#include <unordered_set>

namespace ov::core {

namespace {

GraphView copy_locked(const DoxalGraph& g, bool with_properties) {
  GraphView v;
  v.graph = g.topology().graph;
  v.node_map = g.topology().node_map;
  if (with_properties) {
    g.node_properties().for_each([&](const std::string& k, const PropBuf& b) { v.node_properties.emplace(k, b); });
    g.edge_properties().for_each([&](const EdgeKey& k, const EdgePropList& l) { v.edge_properties.emplace(k, l); });
  }
  return v;
}

}  // namespace

GraphView build_graph_view(const DoxalGraph& g) {
  auto lk = g.lock_read();
  return copy_locked(g, true);
}

std::pair<GraphView, std::uint64_t> build_graph_view_versioned(const DoxalGraph& g) {
  auto lk = g.lock_read();
  std::uint64_t version = g.change_count();
  return {copy_locked(g, true), version};
}

GraphView topology_view(const DoxalGraph& g) {
  auto lk = g.lock_read();
  return copy_locked(g, false);
}

GraphView get_subgraph(const DoxalGraph& g, const std::vector<std::string>& ids) {
  auto lk = g.lock_read();
  GraphView v;
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  for (const auto& id : ids) {
    if (!g.topology().index_of(id)) continue;
    if (v.node_map.count(id)) continue;  // an id given twice adds one node
    std::uint32_t n = v.graph.add_node(id);
    v.node_map.emplace(id, n);
    if (auto b = g.node_properties().get(id)) v.node_properties.emplace(id, *b);
  }
  g.edge_properties().for_each([&](const EdgeKey& k, const EdgePropList& l) {
    if (!wanted.count(k.source) || !wanted.count(k.target)) return;
    auto s = v.node_map.find(k.source);
    auto t = v.node_map.find(k.target);
    if (s == v.node_map.end() || t == v.node_map.end()) return;
    auto& dst = v.edge_properties[k];
    for (const auto& b : l) {
      v.graph.add_edge(s->second, t->second, k.source + ":" + k.target);
      dst.push_back(b);
    }
  });
  return v;
}

std::optional<Object> GraphView::view_node_properties(std::string_view id) const {
  auto it = node_properties.find(id);
  if (it == node_properties.end() || !it->second) return std::nullopt;
  return decode_map(*it->second);
}

bool GraphView::view_has_node(std::string_view id) const { return node_map.find(id) != node_map.end(); }

bool GraphView::view_has_edge(std::string_view source, std::string_view target) const {
  auto s = node_map.find(source);
  auto t = node_map.find(target);
  if (s == node_map.end() || t == node_map.end()) return false;
  if (!graph.contains_node(s->second)) return false;
  return graph.find_edge(s->second, t->second).has_value();
}

void GraphView::view_add_node(std::string id, Bytes properties) {
  if (node_map.find(id) == node_map.end()) {
    std::uint32_t n = graph.add_node(id);
    if (n == kNoIndex) return;
    node_map.emplace(id, n);
  }
  node_properties.insert_or_assign(std::move(id), make_buf(std::move(properties)));
}

bool GraphView::view_add_edge(std::string source, std::string target, Bytes properties) {
  if (node_map.empty()) return false;
  auto s = node_map.find(source);
  auto t = node_map.find(target);
  if (s == node_map.end() || t == node_map.end()) return false;
  if (graph.add_edge(s->second, t->second, source + ":" + target) == kNoIndex) return false;
  edge_properties[EdgeKey{std::move(source), std::move(target)}].push_back(make_buf(std::move(properties)));
  return true;
}

void GraphView::view_remove_node(std::string_view id) {
  auto it = node_map.find(id);
  if (it == node_map.end()) return;
  std::uint32_t n = it->second;
  node_map.erase(it);
  auto np = node_properties.find(id);
  if (np != node_properties.end()) node_properties.erase(np);
  std::erase_if(edge_properties, [&](const auto& kv) { return kv.first.source == id || kv.first.target == id; });
  graph.remove_node(n);
}

void GraphView::view_remove_edge(std::string_view source, std::string_view target) {
  auto s = node_map.find(source);
  auto t = node_map.find(target);
  if (s != node_map.end() && t != node_map.end() && graph.contains_node(s->second))
    graph.remove_edges_between(s->second, t->second);
  auto e = edge_properties.find(EdgeKeyView{source, target});
  if (e != edge_properties.end()) edge_properties.erase(e);
}

bool GraphView::view_merge_node_properties(std::string_view id, const Object& conditions, const Object& updates) {
  if (node_properties.empty()) return false;
  auto it = node_properties.find(id);
  if (it == node_properties.end() || !it->second) return false;
  auto m = decode_map(*it->second);
  if (!m) return false;
  static const Value kNull;
  for (const auto& [field, expected] : conditions) {
    auto f = m->find(field);
    const Value& cur = f == m->end() ? kNull : f->second;
    if (!(cur == expected)) return false;
  }
  for (const auto& [field, v] : updates) m->insert_or_assign(field, v);
  auto enc = encode_value(Value(std::move(*m)));
  if (!enc) return false;
  it->second = make_buf(std::move(*enc));
  return true;
}

std::string GraphView::debug_string() const {
  return "GraphView { graph: StableDiGraph { nodes: " + std::to_string(graph.node_count()) +
         ", edges: " + std::to_string(graph.edge_count()) + " }, node_map: " + std::to_string(node_map.size()) +
         " entries, node_properties: " + std::to_string(node_properties.size()) +
         " entries, edge_properties: " + std::to_string(edge_properties.size()) + " entries, .. }";
}

}  // namespace ov::core
