#include "server/persistence/kvs_backend/registry_bridge.hpp"

#include <mutex>
#include <shared_mutex>

#include "ov/core/registry/semantic.hpp"
#include "ov/util/file_key.hpp"

namespace ov::server::persistence {

namespace ks = ov::kvs_store;
namespace reg = ov::core::registry;

namespace {

struct Resident {
  std::string name;
  reg::GraphType type;
  std::shared_ptr<ov::core::DoxalGraph> graph;
};

std::string str(const ov::core::Bytes& b) { return std::string(b.begin(), b.end()); }
ov::core::Bytes bytes(const std::string& s) { return ov::core::Bytes(s.begin(), s.end()); }

ks::GraphDump dump_of(const Resident& r) {
  ks::GraphDump d;
  d.graph = ov::util::sanitize_file_component(r.name);
  d.name = r.name;
  d.type = ks::graph_type_from_code(static_cast<std::uint8_t>(r.type));
  auto& g = *r.graph;
  // A graph that reads missing nodes through from the store may hold only
  // part of them; its dump must not replace the stored graph.
  d.complete = g.read_through_source() == nullptr;
  for (auto& [id, p] : g.list_nodes()) d.content.nodes.emplace_back(id, str(p));
  for (auto& [s, t, p] : g.list_edges()) d.content.edges.emplace_back(s, t, str(p));
  d.content.ledger = g.get_ledger();
  {
    auto l = g.embeddings();
    d.content.semantic = str(reg::encode_semantic_store(l.value));
  }
  return d;
}

}  // namespace

namespace {
std::vector<Resident> residents(const RegistryBridge::WithRead& read) {
  std::vector<Resident> rs;
  read([&](const RegistryBridge::Registry& r) {
    for (const auto* e : r.collect_graph_entries())
      if (e && e->graph) rs.push_back({e->name, e->graph_type, e->graph});
  });
  return rs;
}
}  // namespace

std::vector<ks::GraphDump> RegistryBridge::resident_dumps(const StateHandle&) {
  std::vector<ks::GraphDump> out;
  for (const auto& r : residents(read_)) out.push_back(dump_of(r));
  return out;
}

// The registry is read now; each graph's content only when the checkpoint
// takes it, at a cut of the graph's record order.
std::vector<GraphStateBridge::DeferredDump> RegistryBridge::resident_dump_sources(const StateHandle&) {
  std::vector<DeferredDump> out;
  for (auto& r : residents(read_)) {
    std::string key = ov::util::sanitize_file_component(r.name);
    const void* identity = r.graph.get();
    out.push_back({std::move(key), [r = std::move(r)] { return dump_of(r); }, identity});
  }
  return out;
}

bool RegistryBridge::install_graph(const StateHandle&, const ks::CatalogEntry& entry, ks::GraphContent content) {
  std::shared_ptr<ov::core::DoxalGraph> g;
  write_([&](Registry& r) {
    if (!r.is_known_graph(entry.name))
      (void)r.create_graph(entry.name, static_cast<reg::GraphType>(entry.type), std::nullopt);
    if (const auto* e = r.get_graph_entry(entry.name)) g = e->graph;
  });
  if (!g) return false;
  std::vector<std::pair<std::string, ov::core::Bytes>> nodes;
  std::vector<std::tuple<std::string, std::string, ov::core::Bytes>> edges;
  for (auto& [id, p] : content.nodes) nodes.emplace_back(std::move(id), bytes(p));
  for (auto& [s, t, p] : content.edges) edges.emplace_back(std::move(s), std::move(t), bytes(p));
  reg::apply_graph_dump(*g, nodes, edges, bytes(content.semantic));
  return true;
}

void RegistryBridge::register_catalogued(const StateHandle&, const ks::CatalogEntry& entry) {
  write_([&](Registry& r) {
    r.register_catalog_entry(entry.name, static_cast<reg::GraphType>(entry.type), std::nullopt);
  });
}

namespace {
std::optional<Resident> find_resident(const RegistryBridge::WithRead& read, std::string_view graph_key) {
  std::optional<Resident> found;
  read([&](const RegistryBridge::Registry& r) {
    for (const auto* e : r.collect_graph_entries())
      if (e && e->graph && ov::util::sanitize_file_component(e->name) == graph_key) {
        found = Resident{e->name, e->graph_type, e->graph};
        break;
      }
  });
  return found;
}
}  // namespace

std::optional<ks::GraphDump> RegistryBridge::graph_dump(std::string_view graph_key) {
  auto found = find_resident(read_, graph_key);
  if (!found) return std::nullopt;
  return dump_of(*found);
}

std::optional<GraphStateBridge::DeferredDump> RegistryBridge::graph_dump_source(std::string_view graph_key) {
  auto found = find_resident(read_, graph_key);
  if (!found) return std::nullopt;
  const void* identity = found->graph.get();
  return DeferredDump{std::string(graph_key), [r = std::move(*found)] { return dump_of(r); }, identity};
}

}  // namespace ov::server::persistence
