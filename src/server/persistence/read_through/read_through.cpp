#include "server/persistence/read_through/read_through.hpp"
#include "ov/util/text.hpp"

#include <cstdlib>

#include "ov/kvs/kvs.hpp"
#include "ov/stream/residency.hpp"
#include "ov/util/file_key.hpp"
#include "ov/util/log.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::persistence {

namespace reg = ov::core::registry;
using ov::core::Bytes;

namespace {

// Absent, not a number, signed or too large: 0.
std::uint64_t unsigned_env(const char* name) {
  const auto v = setting_text(name);
  if (!v) return 0;
  return ov::util::parse_unsigned_decimal(ov::util::trim_ascii_ws(*v)).value_or(0);
}

Bytes to_bytes(std::string&& s) { return Bytes(s.begin(), s.end()); }

void move_content(GraphContent& c, std::vector<std::pair<std::string, Bytes>>& nodes,
                  std::vector<std::tuple<std::string, std::string, Bytes>>& edges, Bytes& semantic) {
  nodes.reserve(c.nodes.size());
  for (auto& [id, p] : c.nodes) nodes.emplace_back(std::move(id), to_bytes(std::move(p)));
  edges.reserve(c.edges.size());
  for (auto& [s, t, p] : c.edges) edges.emplace_back(std::move(s), std::move(t), to_bytes(std::move(p)));
  semantic = to_bytes(std::move(c.semantic));
}

class RegistryGraph final : public ov::stream::ResidentGraph {
 public:
  explicit RegistryGraph(std::shared_ptr<ov::core::DoxalGraph> g) : g_(std::move(g)) {}
  std::uint64_t node_count() const override { return g_->node_count(); }
  // Memory goes when the last request holding the graph lets go of it;
  // emptying it here would show a request in flight a graph without nodes.
  void clear() override {}

 private:
  std::shared_ptr<ov::core::DoxalGraph> g_;
};

class RegistryCatalog final : public ov::stream::GraphCatalog {
 public:
  explicit RegistryCatalog(reg::GraphRegistry& r) : r_(r) {}
  std::size_t graph_count() const override { return r_.collect_graph_entries().size(); }
  std::vector<std::string> graph_names() const override {
    std::vector<std::string> out;
    for (const auto* e : r_.collect_graph_entries()) out.push_back(e->name);
    return out;
  }
  std::shared_ptr<ov::stream::ResidentGraph> find_graph(std::string_view name) const override {
    const auto* e = r_.get_graph_entry(name);
    if (!e || !e->graph) return nullptr;
    return std::make_shared<RegistryGraph>(e->graph);
  }
  bool remove_graph(std::string_view name) override { return r_.unload_graph(std::string(name)); }

 private:
  reg::GraphRegistry& r_;
};

// In authoritative mode every acknowledged write is committed to the shard
// files before its answer, so a resident graph may leave memory. Otherwise
// the in-memory state may hold writes the store has not seen: keep it.
class StoredDurability final : public ov::stream::GraphDurability {
 public:
  explicit StoredDurability(bool authoritative) : authoritative_(authoritative) {}
  bool has_backend() const override { return true; }
  bool authoritative() const override { return authoritative_; }
  ov::Status persist(std::string_view graph) override {
    return ov::Error("graph '" + std::string(graph) + "' is not durably stored; it stays resident");
  }

 private:
  bool authoritative_;
};

}  // namespace

std::uint64_t lazy_open_page_size() { return unsigned_env("ORVANE_LAZY_OPEN_PAGE_SIZE"); }
std::uint64_t max_resident_graphs() { return unsigned_env("ORVANE_MAX_RESIDENT_GRAPHS"); }

void PartialOpens::mark(std::string_view name) {
  std::lock_guard g(mu_);
  names_.insert(std::string(name));
}

bool PartialOpens::take(const std::string& name) {
  std::lock_guard g(mu_);
  return names_.erase(name) > 0;
}

std::optional<reg::GraphDump> BackendLazyOpenHook::materialize(std::string_view name) {
  auto r = backend_->read_graph_dump(ov::util::sanitize_file_component(name));
  if (!r.ok()) {
    ov::log::warn(kReadThroughLogTarget, "lazy-open materialize failed for graph '{}': {}", name, r.message());
    // Opened empty while the store may hold its data: partial.
    if (partial_) partial_->mark(name);
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  reg::GraphDump d;
  move_content(**r, d.nodes, d.edges, d.semantic_store);
  return d;
}

std::optional<reg::GraphDumpPage> BackendLazyOpenHook::materialize_page(std::string_view name,
                                                                        std::optional<reg::DumpCursor> cursor,
                                                                        std::uint64_t page_size) {
  std::optional<PageCursor> from;
  if (cursor) from = PageCursor{*cursor};  // the registry carries the store's cursor as it is
  auto r = backend_->read_graph_dump_page(ov::util::sanitize_file_component(name), from, page_size);
  if (!r.ok()) {
    ov::log::warn(kReadThroughLogTarget, "paged lazy-open materialize_page failed for graph '{}': {}", name,
                  r.message());
    if (partial_ && !cursor) partial_->mark(name);
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  GraphPage& page = **r;
  // Only the first page is followed by the registry's wiring of the graph.
  if (partial_ && !cursor && page.next) partial_->mark(name);
  reg::GraphDumpPage out;
  move_content(page.content, out.nodes, out.edges, out.semantic_store);
  if (page.next) {
    out.more = true;
    out.cursor = std::move(page.next->bytes);
  }
  return out;
}

std::string BackendReadThrough::debug_string() const {
  std::string out = "BackendReadThrough { graph_fname: \"";
  for (char c : graph_fname_) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\" }";
  return out;
}

std::optional<Bytes> BackendReadThrough::read_node_properties(std::string_view id) {
  auto r = backend_->read_node(graph_fname_, id);
  if (!r.ok()) {
    ov::log::warn(kReadThroughLogTarget, "read-through miss for node '{}' in graph '{}': {}", id, graph_fname_,
                  r.message());
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  return to_bytes(std::move(**r));
}

std::shared_ptr<reg::ReadThroughFactory> make_read_through_factory(std::shared_ptr<PersistenceBackend> backend) {
  return std::make_shared<reg::ReadThroughFactory>(
      [backend = std::move(backend)](const std::string& name) -> std::shared_ptr<ov::core::ReadThroughSource> {
        return std::make_shared<BackendReadThrough>(ov::util::sanitize_file_component(name), backend);
      });
}

std::shared_ptr<reg::LazyOpenHook> make_lazy_open_hook(std::shared_ptr<PersistenceBackend> backend) {
  return std::make_shared<BackendLazyOpenHook>(std::move(backend));
}

void install_read_through(reg::GraphRegistry& registry, const std::shared_ptr<PersistenceBackend>& backend) {
  auto partial = std::make_shared<PartialOpens>();
  auto factory = std::make_shared<reg::ReadThroughFactory>(
      [backend, partial](const std::string& name) -> std::shared_ptr<ov::core::ReadThroughSource> {
        if (!partial->take(name)) return nullptr;  // wholly in memory
        return std::make_shared<BackendReadThrough>(ov::util::sanitize_file_component(name), backend);
      });
  registry.set_read_through_factory(std::move(factory));
  registry.lazy_open = std::make_shared<BackendLazyOpenHook>(backend, partial);
}

void ensure_read_through(ov::core::DoxalGraph& g, const std::string& name,
                         const std::shared_ptr<PersistenceBackend>& backend) {
  g.edit_read_through_source([&](std::shared_ptr<ov::core::ReadThroughSource>& slot) {
    if (auto* rt = dynamic_cast<BackendReadThrough*>(slot.get())) {
      rt->keep();
      return;
    }
    if (slot) return;  // another kind of source: left as it is
    auto rt = std::make_shared<BackendReadThrough>(ov::util::sanitize_file_component(name), backend);
    rt->keep();
    slot = std::move(rt);
  });
}

void enforce_resident_limit(reg::GraphRegistry& registry, ov::stream::GraphResidency& residency,
                            std::string_view opening, std::uint64_t bound, bool authoritative) {
  if (bound == 0) return;
  RegistryCatalog catalog(registry);
  StoredDurability durability(authoritative);
  ov::stream::evict_lru_graphs(catalog, residency, opening, static_cast<std::size_t>(bound), durability);
}

LazyOpenResult open_catalogued_graph(reg::GraphRegistry& registry, ov::stream::GraphResidency& residency,
                                     std::string_view name, bool authoritative) {
  LazyOpenResult out;
  std::string key(name);
  if (const auto* e = registry.get_graph_entry(key); e && e->graph) {
    out.resident = true;
    out.graph = e->graph;
    return out;
  }
  if (!registry.is_known_graph(key)) return out;
  const std::uint64_t page_size = lazy_open_page_size();
  enforce_resident_limit(registry, residency, key, max_resident_graphs(), authoritative);
  if (page_size == 0) {
    out.resident = registry.materialize_graph(key);
  } else {
    auto r = registry.materialize_graph_paged(key, page_size);
    out.resident = r.resident;
    if (r.more) out.next = r.cursor;
    out.page_size = page_size;
  }
  if (const auto* e = registry.get_graph_entry(key)) out.graph = e->graph;
  if (out.resident) residency.touch_graph(key);
  return out;
}

std::uint64_t load_remaining_pages(const WithRegistryWrite& with_write, const std::string& name,
                                   const std::shared_ptr<ov::core::DoxalGraph>& graph, reg::DumpCursor cursor,
                                   std::uint64_t page_size) {
  std::uint64_t applied = 0;
  for (;;) {
    std::optional<std::pair<bool, reg::DumpCursor>> step;
    bool same_graph = false;
    with_write([&](reg::GraphRegistry& r) {
      // Pages of an earlier incarnation must not land in a graph that was
      // opened (or created) again under the same name.
      const auto* e = r.get_graph_entry(name);
      same_graph = e && e->graph == graph;
      if (same_graph) step = r.materialize_next_page(name, cursor, page_size);
    });
    if (!same_graph || !step) break;
    ++applied;
    if (!step->first) {
      // The last page is in: whole again, unless nodes left memory meanwhile.
      with_write([&](reg::GraphRegistry& r) {
        const auto* e = r.get_graph_entry(name);
        if (!e || e->graph != graph) return;
        std::shared_ptr<ov::core::ReadThroughSource> old;  // released outside the slot's lock
        graph->edit_read_through_source([&](std::shared_ptr<ov::core::ReadThroughSource>& slot) {
          auto* rt = dynamic_cast<BackendReadThrough*>(slot.get());
          if (rt && !rt->kept()) old = std::move(slot);
        });
      });
      break;
    }
    cursor = step->second;
  }
  return applied;
}

}  // namespace ov::server::persistence
