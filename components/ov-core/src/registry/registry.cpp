#include "ov/core/registry/registry.hpp"

#include <nlohmann/json.hpp>

#include "ov/core/registry/semantic.hpp"

namespace ov::core::registry {

namespace {
constexpr const char* kMetaTable = "graph_meta_v1";
}

// ------------------------------------------------------------ meta store

ov::Status KvsGraphMetaStore::save(const GraphCatalogEntry& e) {
  OV_TRY(ov::kvs::check_key(e.name));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = std::string(graph_type_name(e.graph_type));
  j["owner"] = e.owner ? nlohmann::ordered_json(*e.owner) : nlohmann::ordered_json(nullptr);
  std::string text;
  try {
    text = j.dump();
  } catch (const std::exception& ex) {
    return ov::Error(std::string("graph metadata encoding failed: ") + ex.what());
  }
  OV_ASSIGN_OR_RETURN(ov::kvs::WriteTxn txn, store_.begin_write());
  OV_ASSIGN_OR_RETURN(ov::kvs::Table t, txn.open_table(kMetaTable, true));
  OV_TRY(txn.put(t, e.name, text));
  return txn.commit(ov::kvs::Durability::Immediate);
}

ov::Status KvsGraphMetaStore::erase(std::string_view name) {
  if (!ov::kvs::check_key(name)) return {};
  OV_ASSIGN_OR_RETURN(ov::kvs::WriteTxn txn, store_.begin_write());
  OV_ASSIGN_OR_RETURN(ov::kvs::Table t, txn.open_table(kMetaTable, true));
  OV_TRY(txn.del(t, name));
  return txn.commit(ov::kvs::Durability::Immediate);
}

ov::Result<std::optional<GraphCatalogEntry>> KvsGraphMetaStore::lookup(std::string_view name) {
  if (!ov::kvs::check_key(name)) return std::optional<GraphCatalogEntry>{};
  OV_ASSIGN_OR_RETURN(ov::kvs::ReadTxn txn, store_.begin_read());
  OV_ASSIGN_OR_RETURN(std::optional<ov::kvs::Table> t, txn.find_table(kMetaTable));
  if (!t) return std::optional<GraphCatalogEntry>{};
  OV_ASSIGN_OR_RETURN(std::optional<std::string> v, txn.get(*t, name));
  if (!v) return std::optional<GraphCatalogEntry>{};
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_string())
    return ov::Error("graph metadata of '" + std::string(name) + "' is corrupt");
  auto type = parse_graph_type(j["type"].get<std::string>());
  if (!type) return ov::Error("graph metadata of '" + std::string(name) + "' names an unknown type");
  GraphCatalogEntry e{std::string(name), std::nullopt, *type};
  if (j.contains("owner") && j["owner"].is_string()) e.owner = j["owner"].get<std::string>();
  return std::optional<GraphCatalogEntry>(std::move(e));
}

// ------------------------------------------------------------ registry

GraphRegistry::GraphRegistry() {
  GraphEntry commons{kCommonsGraph, std::nullopt, GraphType::Commons, DoxalGraph::create()};
  catalog_.insert_or_assign(kCommonsGraph, GraphCatalogEntry{kCommonsGraph, std::nullopt, GraphType::Commons});
  graphs_.emplace(kCommonsGraph, std::move(commons));
}

void GraphRegistry::attach(const std::string& name, DoxalGraph& g) const {
  if (read_through_factory_ && *read_through_factory_) set_read_through_source(g, (*read_through_factory_)(name));
  if (listener_factory_ && *listener_factory_)
    for (const auto& l : (*listener_factory_)(name)) register_change_listener(g.change_notifier(), l);
}

void GraphRegistry::set_read_through_factory(std::shared_ptr<ReadThroughFactory> f) {
  if (f && *f)
    for (auto& [name, e] : graphs_) set_read_through_source(*e.graph, (*f)(name));
  read_through_factory_ = std::move(f);
}

void GraphRegistry::set_listener_factory(std::shared_ptr<ListenerFactory> f) {
  if (f && *f)
    for (auto& [name, e] : graphs_)
      for (const auto& l : (*f)(name)) register_change_listener(e.graph->change_notifier(), l);
  listener_factory_ = std::move(f);
}

ov::Status GraphRegistry::create_graph(const std::string& name, GraphType type, std::optional<std::string> owner) {
  if (graphs_.count(name) || catalog_.contains(name)) return ov::Error("Graph '" + name + "' already exists");
  if (meta_store_) {
    // Type and owner decide access after a restart too, so they are saved
    // before the graph exists.
    if (auto st = meta_store_->save(GraphCatalogEntry{name, owner, type}); !st)
      return ov::Error("graph metadata of '" + name + "' could not be saved: " + st.error().message);
  }
  auto g = DoxalGraph::create();
  attach(name, *g);
  catalog_.insert_or_assign(name, GraphCatalogEntry{name, owner, type});
  graphs_.insert_or_assign(name, GraphEntry{name, std::move(owner), type, std::move(g)});
  return {};
}

ov::Status GraphRegistry::delete_graph(const std::string& name) {
  if (name == kCommonsGraph) return ov::Error("Cannot delete the __commons__ graph");
  bool in_catalog = catalog_.erase(name);
  bool in_graphs = graphs_.erase(name) > 0;
  if (!in_catalog && !in_graphs) return ov::Error("Graph '" + name + "' not found");
  if (meta_store_)
    if (auto st = meta_store_->erase(name); !st)
      return ov::Error("graph metadata of '" + name + "' could not be removed: " + st.error().message);
  return {};
}

bool GraphRegistry::unload_graph(const std::string& name) {
  if (name == kCommonsGraph) return false;
  return graphs_.erase(name) > 0;
}

void GraphRegistry::register_catalog_entry(const std::string& name, GraphType type,
                                           std::optional<std::string> owner) {
  if (graphs_.count(name) || catalog_.contains(name)) return;
  catalog_.insert_or_assign(name, GraphCatalogEntry{name, std::move(owner), type});
}

ov::Status GraphRegistry::register_stored_graph(const std::string& name, GraphType fallback, bool resident) {
  if (is_known_graph(name)) return {};
  GraphCatalogEntry e{name, std::nullopt, fallback};
  if (meta_store_) {
    auto saved = meta_store_->lookup(name);
    if (!saved) return ov::Error(saved.error().message);
    if (*saved) e = **saved;
  }
  if (!resident) {
    register_catalog_entry(name, e.graph_type, e.owner);
    return {};
  }
  auto g = DoxalGraph::create();
  attach(name, *g);
  catalog_.insert_or_assign(name, e);
  graphs_.insert_or_assign(name, GraphEntry{name, e.owner, e.graph_type, std::move(g)});
  if (meta_store_) {
    // A graph first met in the log is saved now, so its scope outlives it.
    auto st = meta_store_->save(e);
    if (!st) return ov::Error("graph metadata of '" + name + "' could not be saved: " + st.error().message);
  }
  return {};
}

bool GraphRegistry::is_known_graph(std::string_view name) const {
  return graphs_.find(name) != graphs_.end() || catalog_.contains(name);
}

const GraphEntry* GraphRegistry::get_graph_entry(std::string_view name) const {
  auto it = graphs_.find(name);
  return it == graphs_.end() ? nullptr : &it->second;
}

std::optional<GraphCatalogEntry> GraphRegistry::get_catalog_entry(std::string_view name) const {
  return catalog_.get(name);
}

std::vector<const GraphEntry*> GraphRegistry::collect_graph_entries() const {
  std::vector<const GraphEntry*> out;
  out.reserve(graphs_.size());
  for (const auto& [k, v] : graphs_) out.push_back(&v);
  return out;
}

std::vector<std::pair<std::string, GraphType>> GraphRegistry::list_graph_catalog() const {
  std::vector<std::pair<std::string, GraphType>> out;
  catalog_.for_each([&](const std::string& k, const GraphCatalogEntry& e) { out.emplace_back(k, e.graph_type); });
  return out;
}

std::string GraphRegistry::list_graphs_json() const {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [name, type] : list_graph_catalog()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = name;
    o["type"] = std::string(graph_type_name(type));
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void apply_graph_dump(DoxalGraph& g, const std::vector<std::pair<std::string, Bytes>>& nodes,
                      const std::vector<std::tuple<std::string, std::string, Bytes>>& edges,
                      const Bytes& semantic_store) {
  for (const auto& [id, props] : nodes) (void)g.add_node(id, props);
  for (const auto& [s, t, props] : edges) (void)g.add_edge(s, t, props);
  if (!semantic_store.empty()) {
    auto store = decode_semantic_store(view_of(semantic_store));
    if (store) {
      auto lk = g.embeddings_for_write();
      lk.value = std::move(*store);
    }
  }
  mark_graph_changed(g);
}

bool GraphRegistry::materialize_graph(const std::string& name) {
  if (graphs_.count(name)) return true;
  auto entry = catalog_.get(name);
  if (!entry) return false;
  auto g = DoxalGraph::create();
  if (lazy_open)
    if (auto dump = lazy_open->materialize(name)) apply_graph_dump(*g, dump->nodes, dump->edges, dump->semantic_store);
  attach(name, *g);
  graphs_.insert_or_assign(name, GraphEntry{name, entry->owner, entry->graph_type, std::move(g)});
  return true;
}

PagedResult GraphRegistry::materialize_graph_paged(const std::string& name, std::uint64_t page_size) {
  PagedResult r;
  if (graphs_.count(name)) {
    r.resident = true;
    return r;
  }
  auto entry = catalog_.get(name);
  if (!entry) return r;
  auto g = DoxalGraph::create();
  if (lazy_open)
    if (auto page = lazy_open->materialize_page(name, std::nullopt, page_size)) {
      apply_graph_dump(*g, page->nodes, page->edges, page->semantic_store);
      r.more = page->more;
      r.cursor = page->cursor;
    }
  attach(name, *g);
  graphs_.insert_or_assign(name, GraphEntry{name, entry->owner, entry->graph_type, std::move(g)});
  r.resident = true;
  return r;
}

std::optional<std::pair<bool, DumpCursor>> GraphRegistry::materialize_next_page(const std::string& name,
                                                                                DumpCursor cursor,
                                                                                std::uint64_t page_size) {
  auto it = graphs_.find(name);
  if (it == graphs_.end() || !lazy_open) return std::nullopt;
  auto page = lazy_open->materialize_page(name, cursor, page_size);
  if (!page) return std::nullopt;
  apply_graph_dump(*it->second.graph, page->nodes, page->edges, page->semantic_store);
  return std::make_pair(page->more, page->cursor);
}

}  // namespace ov::core::registry
