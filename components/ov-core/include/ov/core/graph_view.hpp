// GraphView: a detached copy of one graph (topology, node index and the
// property maps, sharing the immutable property buffers). Readers use it
// without any lock of the graph; transactions use it as their working copy.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/core/graph.hpp"

namespace ov::core {

// A slot filled at most once with a shared value of any type; a copy of
// the owner starts with an empty slot.
class PlanStatsMemo {
 public:
  PlanStatsMemo() = default;
  PlanStatsMemo(const PlanStatsMemo&) {}
  PlanStatsMemo& operator=(const PlanStatsMemo&) { return *this; }
  PlanStatsMemo(PlanStatsMemo&&) noexcept {}
  PlanStatsMemo& operator=(PlanStatsMemo&&) noexcept { return *this; }

  // The stored value when it is a T; otherwise fills the empty slot with
  // make() (one filler, others wait). nullptr when it holds another type.
  template <class T, class F>
  std::shared_ptr<const T> get_or_init(F&& make) {
    std::lock_guard g(mu_);
    if (!value_) {
      value_ = std::shared_ptr<const T>(make());
      type_ = std::type_index(typeid(T));
    }
    if (type_ != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<const T>(value_);
  }
  bool filled() const {
    std::lock_guard g(mu_);
    return value_ != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const void> value_;
  std::type_index type_{typeid(void)};
};

struct GraphView {
  using NodeProps = std::unordered_map<std::string, PropBuf, SeededStringHash, StringEq>;
  using EdgeProps = std::unordered_map<EdgeKey, EdgePropList, SeededEdgeHash, EdgeKeyEq>;

  StableDiGraph graph;
  NodeIndexMap node_map;
  NodeProps node_properties;
  EdgeProps edge_properties;
  PlanStatsMemo plan_stats_memo;

  std::optional<Object> view_node_properties(std::string_view id) const;
  bool view_has_node(std::string_view id) const;
  bool view_has_edge(std::string_view source, std::string_view target) const;
  void view_add_node(std::string id, Bytes properties);
  bool view_add_edge(std::string source, std::string target, Bytes properties);
  void view_remove_node(std::string_view id);
  void view_remove_edge(std::string_view source, std::string_view target);
  bool view_merge_node_properties(std::string_view id, const Object& conditions, const Object& updates);

  // "GraphView { graph: .., node_map: .., node_properties: .., edge_properties: .., .. }"
  std::string debug_string() const;
};

GraphView build_graph_view(const DoxalGraph& g);
// The view and the change counter read when the copy began.
std::pair<GraphView, std::uint64_t> build_graph_view_versioned(const DoxalGraph& g);
// The whole topology and node index, no properties.
GraphView topology_view(const DoxalGraph& g);
// The subgraph induced by the given ids, with their properties.
GraphView get_subgraph(const DoxalGraph& g, const std::vector<std::string>& ids);

}  // namespace ov::core
