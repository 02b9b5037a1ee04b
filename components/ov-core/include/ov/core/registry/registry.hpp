// The directory of named graphs: the catalog of every known graph (type and
// owner) and the resident graphs in memory, lazy materialisation of
// catalogued graphs from storage, and the wiring of side services (read-
// through source, change listeners) to every graph that becomes resident.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/core/graph.hpp"
#include "ov/core/registry/access.hpp"
#include "ov/core/sharded_map.hpp"
#include "ov/kvs/kvs.hpp"
#include "ov/util/result.hpp"

namespace ov::core::registry {

inline constexpr const char* kCommonsGraph = "__commons__";

struct GraphEntry {
  std::string name;
  std::optional<std::string> owner;
  GraphType graph_type = GraphType::Global;
  std::shared_ptr<DoxalGraph> graph;
};

struct GraphCatalogEntry {
  std::string name;
  std::optional<std::string> owner;
  GraphType graph_type = GraphType::Global;
  bool operator==(const GraphCatalogEntry&) const = default;
};

struct GraphDump {
  std::vector<std::pair<std::string, Bytes>> nodes;
  std::vector<std::tuple<std::string, std::string, Bytes>> edges;
  Bytes semantic_store;
};

// Where the next page of a stored graph starts: opaque to the registry, made
// and read by the store (a key position, so writes between pages cannot
// shift it).
using DumpCursor = std::string;

struct GraphDumpPage {
  bool more = false;
  DumpCursor cursor;
  std::vector<std::pair<std::string, Bytes>> nodes;
  std::vector<std::tuple<std::string, std::string, Bytes>> edges;
  Bytes semantic_store;
};

// Filled by the durable backend.
class LazyOpenHook {
 public:
  virtual ~LazyOpenHook() = default;
  virtual std::optional<GraphDump> materialize(std::string_view name) = 0;
  virtual std::optional<GraphDumpPage> materialize_page(std::string_view name, std::optional<DumpCursor> cursor,
                                                        std::uint64_t page_size) = 0;
};

// Where the type and owner of each graph are kept across restarts, so that
// a graph recreated from storage or from the log keeps its access scope.
class GraphMetaStore {
 public:
  virtual ~GraphMetaStore() = default;
  virtual ov::Status save(const GraphCatalogEntry& e) = 0;
  virtual ov::Status erase(std::string_view name) = 0;
  virtual ov::Result<std::optional<GraphCatalogEntry>> lookup(std::string_view name) = 0;
};

// Table "graph_meta_v1" of the embedded key-value store: graph name ->
// compact JSON {"type": type name, "owner": text or null}.
class KvsGraphMetaStore final : public GraphMetaStore {
 public:
  explicit KvsGraphMetaStore(ov::kvs::Store store) : store_(std::move(store)) {}
  ov::Status save(const GraphCatalogEntry& e) override;
  ov::Status erase(std::string_view name) override;
  ov::Result<std::optional<GraphCatalogEntry>> lookup(std::string_view name) override;

 private:
  ov::kvs::Store store_;
};

using ReadThroughFactory = std::function<std::shared_ptr<ReadThroughSource>(const std::string&)>;
using ListenerFactory = std::function<std::vector<std::shared_ptr<GraphChangeListener>>(const std::string&)>;

struct PagedResult {
  bool resident = false;
  bool more = false;
  DumpCursor cursor;
};

// The graphs of a server by name, and the catalogue of graphs known but not
// resident. Not thread-safe: the server guards it with its registry lock
// (shared for the const calls, exclusive for the others).
// get_graph_entry() and collect_graph_entries() return pointers into the
// map, valid only while that lock is held: copy what is needed (the name,
// the shared graph handle) before releasing it.
class GraphRegistry {
 public:
  GraphRegistry();

  void set_read_through_factory(std::shared_ptr<ReadThroughFactory> f);
  void set_listener_factory(std::shared_ptr<ListenerFactory> f);
  // Saved on create, dropped on delete, consulted by register_stored_graph.
  void set_meta_store(std::shared_ptr<GraphMetaStore> s) { meta_store_ = std::move(s); }

  ov::Status create_graph(const std::string& name, GraphType type, std::optional<std::string> owner);
  ov::Status delete_graph(const std::string& name);
  bool unload_graph(const std::string& name);
  void register_catalog_entry(const std::string& name, GraphType type, std::optional<std::string> owner);
  // For graphs met in storage, a snapshot or the log: creates the graph with
  // its saved type and owner when the meta store knows it, else with
  // `fallback` and no owner. Known graphs are left alone.
  ov::Status register_stored_graph(const std::string& name, GraphType fallback, bool resident);

  bool is_known_graph(std::string_view name) const;
  const GraphEntry* get_graph_entry(std::string_view name) const;
  std::optional<GraphCatalogEntry> get_catalog_entry(std::string_view name) const;
  std::vector<const GraphEntry*> collect_graph_entries() const;
  std::vector<std::pair<std::string, GraphType>> list_graph_catalog() const;
  // The ListGraphs reply: [{"name": .., "type": ..}, ...].
  std::string list_graphs_json() const;

  bool materialize_graph(const std::string& name);
  PagedResult materialize_graph_paged(const std::string& name, std::uint64_t page_size);
  std::optional<std::pair<bool, DumpCursor>> materialize_next_page(const std::string& name, DumpCursor cursor,
                                                                   std::uint64_t page_size);

  std::shared_ptr<LazyOpenHook> lazy_open;

 private:
  void attach(const std::string& name, DoxalGraph& g) const;

  std::unordered_map<std::string, GraphEntry, SeededStringHash, StringEq> graphs_;
  ShardedMap<std::string, GraphCatalogEntry, SeededStringHash, StringEq> catalog_{8};
  std::shared_ptr<ReadThroughFactory> read_through_factory_;
  std::shared_ptr<ListenerFactory> listener_factory_;
  std::shared_ptr<GraphMetaStore> meta_store_;
};

void apply_graph_dump(DoxalGraph& g, const std::vector<std::pair<std::string, Bytes>>& nodes,
                      const std::vector<std::tuple<std::string, std::string, Bytes>>& edges,
                      const Bytes& semantic_store);

}  // namespace ov::core::registry
