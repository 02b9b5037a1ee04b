#include "ov/compute/graph_input.hpp"

#include <algorithm>

namespace ov::compute {

NodeIndex GraphInput::add_bare_node(std::string_view id) {
  if (auto it = node_map.find(std::string(id)); it != node_map.end()) return it->second;
  NodeIndex idx = static_cast<NodeIndex>(nodes.size());
  Node n;
  n.id = std::string(id);
  n.live = true;
  nodes.push_back(std::move(n));
  node_map.emplace(std::string(id), idx);
  return idx;
}

std::optional<Bytes> GraphInput::add_node(std::string_view id, Bytes properties) {
  NodeIndex idx = add_bare_node(id);
  std::optional<Bytes> prev;
  if (nodes[idx].properties) prev = *nodes[idx].properties;
  nodes[idx].properties = std::make_shared<const Bytes>(std::move(properties));
  return prev;
}

bool GraphInput::add_edge(std::string_view source, std::string_view target, Bytes properties,
                          bool record_properties) {
  auto s = index_of(source);
  auto t = index_of(target);
  if (!s || !t) return false;
  std::uint32_t e = static_cast<std::uint32_t>(edges.size());
  edges.push_back(Edge{*s, *t, true});
  nodes[*s].out_edges.push_back(e);
  nodes[*t].in_edges.push_back(e);
  if (record_properties)
    edge_properties[PairKey(std::string(source), std::string(target))].push_back(std::move(properties));
  return true;
}

static void erase_edge_from(std::vector<std::uint32_t>& list, std::uint32_t e) {
  list.erase(std::remove(list.begin(), list.end(), e), list.end());
}

void GraphInput::remove_node(std::string_view id) {
  auto it = node_map.find(std::string(id));
  if (it == node_map.end()) return;
  NodeIndex idx = it->second;
  node_map.erase(it);
  Node& n = nodes[idx];
  for (auto e : n.out_edges) {
    if (!edges[e].live) continue;
    edges[e].live = false;
    if (edges[e].target != idx) erase_edge_from(nodes[edges[e].target].in_edges, e);
  }
  for (auto e : n.in_edges) {
    if (!edges[e].live) continue;
    edges[e].live = false;
    if (edges[e].source != idx) erase_edge_from(nodes[edges[e].source].out_edges, e);
  }
  n.out_edges.clear();
  n.in_edges.clear();
  n.live = false;
  n.properties.reset();
  const std::string key(id);
  for (auto p = edge_properties.begin(); p != edge_properties.end();) {
    if (p->first.first == key || p->first.second == key) p = edge_properties.erase(p);
    else ++p;
  }
}

void GraphInput::remove_edge(std::string_view source, std::string_view target) {
  auto s = index_of(source);
  auto t = index_of(target);
  if (s && t) {
    auto& outs = nodes[*s].out_edges;
    for (auto e : std::vector<std::uint32_t>(outs)) {
      if (edges[e].target != *t) continue;
      edges[e].live = false;
      erase_edge_from(outs, e);
      erase_edge_from(nodes[*t].in_edges, e);
    }
  }
  edge_properties.erase(PairKey(std::string(source), std::string(target)));
}

std::optional<NodeIndex> GraphInput::index_of(std::string_view id) const {
  auto it = node_map.find(std::string(id));
  if (it == node_map.end()) return std::nullopt;
  return it->second;
}

std::vector<NodeIndex> GraphInput::live_nodes() const {
  std::vector<NodeIndex> out;
  out.reserve(node_map.size());
  for (NodeIndex i = 0; i < nodes.size(); ++i)
    if (nodes[i].live) out.push_back(i);
  return out;
}

const Bytes* GraphInput::first_edge_blob(std::string_view source, std::string_view target) const {
  auto it = edge_properties.find(PairKey(std::string(source), std::string(target)));
  if (it == edge_properties.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

GraphInput GraphInput::topology_only() const {
  GraphInput g;
  g.nodes = nodes;
  for (auto& n : g.nodes) n.properties.reset();
  g.edges = edges;
  g.node_map = node_map;
  return g;
}

}  // namespace ov::compute
