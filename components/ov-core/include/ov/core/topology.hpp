// Directed multigraph with stable node and edge indexes. Removing a node or
// an edge leaves every other index unchanged; the next addition takes the
// most recently vacated index (last in, first out), else a new one after the
// highest. Each node heads an outgoing and an incoming edge list, newest
// edge first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov/core/hash.hpp"

namespace ov::core {

inline constexpr std::uint32_t kNoIndex = UINT32_MAX;

enum Direction : int { kOutgoing = 0, kIncoming = 1 };

class StableDiGraph {
 public:
  struct Node {
    std::optional<std::string> weight;  // vacant slot when absent
    std::uint32_t next[2] = {kNoIndex, kNoIndex};  // heads of out/in lists; free-list link when vacant
  };
  struct Edge {
    std::optional<std::string> weight;
    std::uint32_t node[2] = {kNoIndex, kNoIndex};  // source, target
    std::uint32_t next[2] = {kNoIndex, kNoIndex};  // next out edge of source, next in edge of target
  };

  // kNoIndex when all 2^32 - 1 slots are taken.
  std::uint32_t add_node(std::string weight);
  // Removes the node and all its edges; false when the slot is vacant.
  bool remove_node(std::uint32_t n);
  std::uint32_t add_edge(std::uint32_t a, std::uint32_t b, std::string weight);
  bool remove_edge(std::uint32_t e);
  // Removes every edge a -> b, in out-list order; returns how many.
  std::size_t remove_edges_between(std::uint32_t a, std::uint32_t b);
  void clear();

  bool contains_node(std::uint32_t n) const { return n < nodes_.size() && nodes_[n].weight.has_value(); }
  bool contains_edge(std::uint32_t e) const { return e < edges_.size() && edges_[e].weight.has_value(); }
  const std::string& node_weight(std::uint32_t n) const { return *nodes_[n].weight; }
  const std::string& edge_weight(std::uint32_t e) const { return *edges_[e].weight; }
  std::uint32_t edge_source(std::uint32_t e) const { return edges_[e].node[0]; }
  std::uint32_t edge_target(std::uint32_t e) const { return edges_[e].node[1]; }
  std::uint32_t first_edge(std::uint32_t n, Direction d) const { return nodes_[n].next[d]; }
  std::uint32_t next_edge(std::uint32_t e, Direction d) const { return edges_[e].next[d]; }
  std::optional<std::uint32_t> find_edge(std::uint32_t a, std::uint32_t b) const;

  std::size_t node_count() const { return node_count_; }
  std::size_t edge_count() const { return edge_count_; }
  std::size_t node_bound() const { return nodes_.size(); }
  std::size_t edge_bound() const { return edges_.size(); }
  std::uint32_t free_node_head() const { return free_node_; }
  std::uint32_t free_edge_head() const { return free_edge_; }

  const std::vector<Node>& raw_nodes() const { return nodes_; }
  const std::vector<Edge>& raw_edges() const { return edges_; }

 private:
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::uint32_t free_node_ = kNoIndex;
  std::uint32_t free_edge_ = kNoIndex;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
};

using NodeIndexMap = std::unordered_map<std::string, std::uint32_t, SeededStringHash, StringEq>;

// The content of a graph's topology lock.
struct GraphTopology {
  StableDiGraph graph;
  NodeIndexMap node_map;

  std::optional<std::uint32_t> index_of(std::string_view id) const {
    auto it = node_map.find(id);
    if (it == node_map.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace ov::core
