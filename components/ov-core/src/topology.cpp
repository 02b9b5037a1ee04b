#include "ov/core/topology.hpp"

#include <random>

namespace ov::core {

std::uint64_t random_seed() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

std::uint32_t StableDiGraph::add_node(std::string weight) {
  if (free_node_ != kNoIndex) {
    std::uint32_t n = free_node_;
    Node& slot = nodes_[n];
    free_node_ = slot.next[0];
    slot.weight = std::move(weight);
    slot.next[0] = slot.next[1] = kNoIndex;
    ++node_count_;
    return n;
  }
  if (nodes_.size() >= std::size_t(kNoIndex)) return kNoIndex;
  nodes_.push_back(Node{std::move(weight), {kNoIndex, kNoIndex}});
  ++node_count_;
  return std::uint32_t(nodes_.size() - 1);
}

std::uint32_t StableDiGraph::add_edge(std::uint32_t a, std::uint32_t b, std::string weight) {
  std::uint32_t e;
  if (free_edge_ != kNoIndex) {
    e = free_edge_;
    free_edge_ = edges_[e].next[0];
  } else {
    if (edges_.size() >= std::size_t(kNoIndex)) return kNoIndex;
    edges_.emplace_back();
    e = std::uint32_t(edges_.size() - 1);
  }
  Edge& ed = edges_[e];
  ed.weight = std::move(weight);
  ed.node[0] = a;
  ed.node[1] = b;
  ed.next[0] = nodes_[a].next[0];
  nodes_[a].next[0] = e;
  ed.next[1] = nodes_[b].next[1];
  nodes_[b].next[1] = e;
  ++edge_count_;
  return e;
}

bool StableDiGraph::remove_edge(std::uint32_t e) {
  if (!contains_edge(e)) return false;
  Edge& ed = edges_[e];
  for (int d = 0; d < 2; ++d) {
    std::uint32_t n = ed.node[d];
    // Unlink e from node n's list of direction d.
    std::uint32_t* link = &nodes_[n].next[d];
    while (*link != kNoIndex && *link != e) link = &edges_[*link].next[d];
    if (*link == e) *link = ed.next[d];
  }
  ed.weight.reset();
  ed.node[0] = ed.node[1] = kNoIndex;
  ed.next[1] = kNoIndex;
  ed.next[0] = free_edge_;
  free_edge_ = e;
  --edge_count_;
  return true;
}

bool StableDiGraph::remove_node(std::uint32_t n) {
  if (!contains_node(n)) return false;
  for (int d = 0; d < 2; ++d) {
    for (;;) {
      std::uint32_t e = nodes_[n].next[d];
      if (e == kNoIndex) break;
      remove_edge(e);
    }
  }
  Node& slot = nodes_[n];
  slot.weight.reset();
  slot.next[1] = kNoIndex;
  slot.next[0] = free_node_;
  free_node_ = n;
  --node_count_;
  return true;
}

std::size_t StableDiGraph::remove_edges_between(std::uint32_t a, std::uint32_t b) {
  if (!contains_node(a)) return 0;
  std::vector<std::uint32_t> doomed;
  for (std::uint32_t e = nodes_[a].next[0]; e != kNoIndex; e = edges_[e].next[0])
    if (edges_[e].node[1] == b) doomed.push_back(e);
  for (std::uint32_t e : doomed) remove_edge(e);
  return doomed.size();
}

std::optional<std::uint32_t> StableDiGraph::find_edge(std::uint32_t a, std::uint32_t b) const {
  if (!contains_node(a)) return std::nullopt;
  for (std::uint32_t e = nodes_[a].next[0]; e != kNoIndex; e = edges_[e].next[0])
    if (edges_[e].node[1] == b) return e;
  return std::nullopt;
}

void StableDiGraph::clear() {
  nodes_.clear();
  edges_.clear();
  free_node_ = free_edge_ = kNoIndex;
  node_count_ = edge_count_ = 0;
}

}  // namespace ov::core
