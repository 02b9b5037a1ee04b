// Graph residency: when each graph was last used, which idle graphs the cold
// offload emptied, and eviction of least recently used graphs.
//
// The graph store, the graph registry and the persistence backend implement
// the small interfaces below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::stream {

inline constexpr std::string_view kCommonsGraph = "__commons__";

// One in-memory graph, as the residency code needs it.
class ResidentGraph {
 public:
  virtual ~ResidentGraph() = default;
  // Number of nodes, read under the graph's topology read lock.
  virtual std::uint64_t node_count() const = 0;
  // Empties the graph in memory; it stays a valid, registered graph.
  virtual void clear() = 0;
};

// The registry's graph map. Callers of evict_lru_graphs hold exclusive access
// to the server state around the call.
class GraphCatalog {
 public:
  virtual ~GraphCatalog() = default;
  virtual std::size_t graph_count() const = 0;
  virtual std::vector<std::string> graph_names() const = 0;  // listing order
  virtual std::shared_ptr<ResidentGraph> find_graph(std::string_view name) const = 0;
  // False when no such entry exists; "__commons__" is never removed.
  virtual bool remove_graph(std::string_view name) = 0;
};

// What dropping a graph's in-memory state needs from the persistence set-up.
class GraphDurability {
 public:
  virtual ~GraphDurability() = default;
  virtual bool has_backend() const = 0;    // a durable store is configured
  virtual bool authoritative() const = 0;  // writes are committed durably before they are acknowledged
  // Makes the graph's acknowledged state durable (a checkpoint). Called while
  // the caller may hold exclusive access to the server state.
  virtual ov::Status persist(std::string_view graph) = 0;
};

// Ok when the graph's in-memory state may be dropped without losing data:
// authoritative mode with a backend, or a successful persist first. Without a
// backend nothing may be dropped.
ov::Status prepare_drop(GraphDurability& durability, std::string_view graph);

class GraphResidency {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  GraphResidency();
  explicit GraphResidency(Clock clock);

  void touch_graph(std::string_view graph);
  void forget_graph(std::string_view graph);
  // Names last used at least `threshold` ago (a use after now counts as 0 ago).
  std::vector<std::string> idle_graph_names(std::chrono::nanoseconds threshold) const;
  bool is_graph_offloaded(std::string_view graph) const;
  void mark_graph_offloaded(std::string_view graph);
  std::uint64_t offload_count() const { return offload_count_.load(std::memory_order_relaxed); }
  bool has_last_use(std::string_view graph) const;

 private:
  friend void evict_lru_graphs(GraphCatalog&, GraphResidency&, std::string_view, std::size_t, GraphDurability&);
  Clock clock_;
  mutable std::mutex access_mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_use_;
  mutable std::mutex offload_mu_;
  std::unordered_set<std::string> offloaded_;
  std::atomic<std::uint64_t> offload_count_{0};
};

// Empties a graph that holds nodes and returns how many it held; 0 (nothing
// dropped) for an empty graph or when its state is not durably stored.
std::uint64_t hibernate_graph(const std::shared_ptr<ResidentGraph>& graph, GraphDurability& durability,
                              std::string_view name);

// Removes least recently used graphs until fewer than max_resident remain
// (0: no limit). Never the graph in use nor "__commons__"; a graph whose
// state cannot be made durable is skipped.
void evict_lru_graphs(GraphCatalog& catalog, GraphResidency& residency, std::string_view in_use,
                      std::size_t max_resident, GraphDurability& durability);

}  // namespace ov::stream
