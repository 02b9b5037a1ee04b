// What the durable backend hands the graph registry so that graphs known only
// by their catalogue row open on first access (whole or page by page), and
// nodes missing in memory are read from the store: the lazy-open hook, the
// read-through source and its factory, the two settings that steer them, and
// the registry side of opening a graph under a bound on resident graphs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/registry/registry.hpp"
#include "server/persistence/backend.hpp"

namespace ov::stream {
class GraphResidency;
}

namespace ov::server::persistence {

inline constexpr std::string_view kReadThroughLogTarget = "orvane::server::persistence::read_through";

// ORVANE_LAZY_OPEN_PAGE_SIZE: entries per page of a lazy open; 0 (also when
// unset or invalid) opens a graph in one piece. Read on every call.
std::uint64_t lazy_open_page_size();
// ORVANE_MAX_RESIDENT_GRAPHS: bound on resident graphs; 0 (also when unset or
// invalid) means none. Read on every call.
std::uint64_t max_resident_graphs();

// Names whose open just left the graph partial (failed, or more pages to
// come); taken by the read-through factory when the registry wires the graph.
// Thread-safe.
class PartialOpens {
 public:
  void mark(std::string_view name);
  bool take(const std::string& name);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

// Reads graphs through the backend's dumps. Never fails: a dump error is
// logged and reported as no content.
class BackendLazyOpenHook final : public ov::core::registry::LazyOpenHook {
 public:
  explicit BackendLazyOpenHook(std::shared_ptr<PersistenceBackend> backend,
                               std::shared_ptr<PartialOpens> partial = nullptr)
      : backend_(std::move(backend)), partial_(std::move(partial)) {}
  std::optional<ov::core::registry::GraphDump> materialize(std::string_view name) override;
  std::optional<ov::core::registry::GraphDumpPage> materialize_page(
      std::string_view name, std::optional<ov::core::registry::DumpCursor> cursor,
      std::uint64_t page_size) override;

 private:
  std::shared_ptr<PersistenceBackend> backend_;
  std::shared_ptr<PartialOpens> partial_;
};

// One graph's source of nodes that are not in memory. Thread-safe: reads go
// through the backend, which is.
class BackendReadThrough final : public ov::core::ReadThroughSource {
 public:
  BackendReadThrough(std::string graph_fname, std::shared_ptr<PersistenceBackend> backend)
      : graph_fname_(std::move(graph_fname)), backend_(std::move(backend)) {}
  const std::string& graph_fname() const { return graph_fname_; }
  // `BackendReadThrough { graph_fname: "..." }`; the backend is left out.
  std::string debug_string() const;
  // The stored bytes, or none when not stored or the read fails (logged).
  std::optional<ov::core::Bytes> read_node_properties(std::string_view id) override;

  // Set once nodes were taken out of memory: the graph stays partial even
  // after a paged open completes.
  void keep() { keep_.store(true); }
  bool kept() const { return keep_.load(); }

 private:
  std::string graph_fname_;
  std::shared_ptr<PersistenceBackend> backend_;
  std::atomic<bool> keep_{false};
};

std::shared_ptr<ov::core::registry::ReadThroughFactory> make_read_through_factory(
    std::shared_ptr<PersistenceBackend> backend);
std::shared_ptr<ov::core::registry::LazyOpenHook> make_lazy_open_hook(std::shared_ptr<PersistenceBackend> backend);

// Installs the lazy-open hook and the read-through factory, replacing
// earlier ones. A graph carries a read-through source exactly while it is
// not wholly in memory: its open failed or is still paging in, or nodes
// were taken out of memory (ensure_read_through). The store treats a graph
// with a source as partial and then applies only additions from whole-graph
// writes, so a wholly resident graph carries none and its removals reach
// the store. The caller holds exclusive access to the registry.
void install_read_through(ov::core::registry::GraphRegistry& registry, const std::shared_ptr<PersistenceBackend>& backend);

// Before nodes of a resident graph leave memory: makes sure the graph reads
// them from the store and is treated as partial from now on.
void ensure_read_through(ov::core::DoxalGraph& graph, const std::string& name,
                         const std::shared_ptr<PersistenceBackend>& backend);

// Applies the bound on resident graphs before `opening` becomes resident:
// while at least `bound` graphs are resident, the least recently used one
// other than "__commons__" and `opening` leaves memory (its registration
// stays). Only in authoritative mode, where every acknowledged write is
// already stored, is anything dropped. 0 disables the bound.
void enforce_resident_limit(ov::core::registry::GraphRegistry& registry, ov::stream::GraphResidency& residency,
                            std::string_view opening, std::uint64_t bound, bool authoritative);

struct LazyOpenResult {
  bool resident = false;
  std::shared_ptr<ov::core::DoxalGraph> graph;
  // Set when more pages remain; hand it to load_remaining_pages.
  std::optional<ov::core::registry::DumpCursor> next;
  std::uint64_t page_size = 0;
};

// Opens a registered but non-resident graph with the current settings
// (bound first, then whole or first page). A resident graph is returned as
// it is; an unknown name gives `resident` false. The caller holds exclusive
// access to the registry.
LazyOpenResult open_catalogued_graph(ov::core::registry::GraphRegistry& registry,
                                     ov::stream::GraphResidency& residency, std::string_view name,
                                     bool authoritative);

// Runs `fn` with exclusive access to the registry.
using WithRegistryWrite = std::function<void(const std::function<void(ov::core::registry::GraphRegistry&)>&)>;

// Loads the pages after the first, one page per exclusive access, so other
// requests run between pages. Stops after the last page, when the store has
// no more, or when the graph that was opened is no longer the resident one
// (unloaded, deleted, or evicted and opened anew). Once the last page is in,
// the graph is whole again and drops its read-through source (unless nodes
// were taken out of memory meanwhile). Returns the pages applied.
std::uint64_t load_remaining_pages(const WithRegistryWrite& with_write, const std::string& name,
                                   const std::shared_ptr<ov::core::DoxalGraph>& graph,
                                   ov::core::registry::DumpCursor cursor, std::uint64_t page_size);

}  // namespace ov::server::persistence
