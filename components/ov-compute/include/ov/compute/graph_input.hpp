// Read-only graph input of the kernels: a private copy of one graph with
// stable node indexes (slots of removed nodes stay vacant), per-node edge
// lists and the two property maps. Kernels read it and never change it.
//
// Edge lists are stored oldest first; the kernels walk them newest first,
// which is the order the graph container reports them in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::compute {

using Bytes = std::vector<std::uint8_t>;
using NodeIndex = std::uint32_t;

struct GraphInput {
  struct Node {
    std::string id;
    bool live = false;
    std::vector<std::uint32_t> out_edges;  // edge indexes, oldest first
    std::vector<std::uint32_t> in_edges;   // edge indexes, oldest first
    std::shared_ptr<const Bytes> properties;  // null: no properties entry
  };
  struct Edge {
    NodeIndex source = 0;
    NodeIndex target = 0;
    bool live = false;
  };
  using PairKey = std::pair<std::string, std::string>;

  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::unordered_map<std::string, NodeIndex> node_map;
  // (source id, target id) -> blobs of that pair's edges, oldest first.
  std::map<PairKey, std::vector<Bytes>> edge_properties;

  // Adds the node when absent and stores its properties; returns the
  // previous blob when one was there.
  std::optional<Bytes> add_node(std::string_view id, Bytes properties = {});
  // Adds the node without a properties entry (topology-only copies).
  NodeIndex add_bare_node(std::string_view id);
  // False (nothing changed) when an endpoint is not a node. With
  // `record_properties` false the pair's blob list is left alone.
  bool add_edge(std::string_view source, std::string_view target, Bytes properties = {},
                bool record_properties = true);
  // Removes the node, its incident edges and their property entries.
  void remove_node(std::string_view id);
  // Removes every edge source->target and the pair's property entry.
  void remove_edge(std::string_view source, std::string_view target);

  std::optional<NodeIndex> index_of(std::string_view id) const;
  std::size_t node_count() const { return node_map.size(); }
  std::size_t slot_count() const { return nodes.size(); }
  bool is_live(NodeIndex i) const { return i < nodes.size() && nodes[i].live; }
  const std::string& id_of(NodeIndex i) const { return nodes[i].id; }

  // Edge lists in the container's order: most recently added first.
  auto out_edges(NodeIndex i) const { return nodes[i].out_edges | std::views::reverse; }
  auto in_edges(NodeIndex i) const { return nodes[i].in_edges | std::views::reverse; }
  NodeIndex target_of(std::uint32_t e) const { return edges[e].target; }
  NodeIndex source_of(std::uint32_t e) const { return edges[e].source; }

  // Live node indexes ascending; this is also the iteration order used for
  // "the node-id map's own order" and "the node-property map's own order".
  std::vector<NodeIndex> live_nodes() const;
  const Bytes* node_properties_of(NodeIndex i) const {
    return nodes[i].properties ? nodes[i].properties.get() : nullptr;
  }
  // First blob of the pair (the oldest edge still joining it), or null.
  const Bytes* first_edge_blob(std::string_view source, std::string_view target) const;

  // A copy without property maps, like a topology-only view.
  GraphInput topology_only() const;
};

}  // namespace ov::compute
