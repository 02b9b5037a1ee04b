#include "ov/core/graph.hpp"

#include <algorithm>
#include <unordered_set>

#include "ov/util/hex.hpp"

namespace ov::core {

namespace {

std::string hex_of(const PropBuf& b) {
  if (!b || b->empty()) return {};
  return ov::util::to_hex(ov::codec::as_text(view_of(*b)));
}

void append_line(GraphWriteCtx& ctx, std::string line) {
  std::lock_guard g(ctx.ledger_mutex);
  ledger_append(ctx.ledger, std::move(line));
}

std::string not_found(std::string_view id) { return "Node '" + std::string(id) + "' not found"; }

}  // namespace

// ------------------------------------------------------------------ ledger

void ledger_append(MutationLedger& ledger, std::string line) {
  std::size_t n = ledger.lines.size();
  ledger.lines.push_back(std::move(line));
  if (n >= kLedgerMaxLines)
    ledger.lines.erase(ledger.lines.begin(), ledger.lines.begin() + std::ptrdiff_t(kLedgerDropLines));
}

bool is_ledger_safe_id(std::string_view id) {
  return id.find_first_of("|\n\r") == std::string_view::npos;
}

std::string unsafe_id_message(std::string_view id) {
  return "Node id '" + std::string(id) + "' must not contain '|' or a line break";
}

// ------------------------------------------------------------- primitives

ov::Status add_node_locked(GraphWriteCtx& ctx, std::string id, PropBuf buf) {
  if (!is_ledger_safe_id(id)) return ov::Error(unsafe_id_message(id));
  if (!buf) buf = make_buf({});
  auto& nm = ctx.topology.node_map;
  if (nm.find(id) == nm.end()) {
    std::uint32_t n = ctx.topology.graph.add_node(id);
    if (n == kNoIndex) return ov::Error("Graph node capacity exhausted");
    nm.emplace(id, n);
  }
  std::string line = "ADD_NODE|" + id + "|" + hex_of(buf);
  ctx.node_properties.insert_or_assign(std::move(id), std::move(buf));
  append_line(ctx, std::move(line));
  return {};
}

ov::Status add_edge_locked(GraphWriteCtx& ctx, std::string source, std::string target, PropBuf buf) {
  auto s = ctx.topology.index_of(source);
  if (!s) return ov::Error("Source node '" + source + "' not found");
  auto t = ctx.topology.index_of(target);
  if (!t) return ov::Error("Target node '" + target + "' not found");
  if (!buf) buf = make_buf({});
  if (ctx.topology.graph.add_edge(*s, *t, source + ":" + target) == kNoIndex)
    return ov::Error("Graph edge capacity exhausted");
  std::string line = "ADD_EDGE|" + source + "|" + target + "|" + hex_of(buf);
  ctx.edge_properties.upsert(EdgeKey{std::move(source), std::move(target)},
                             [&](EdgePropList& l) { l.push_back(std::move(buf)); });
  append_line(ctx, std::move(line));
  return {};
}

bool remove_node_locked(GraphWriteCtx& ctx, std::string_view id) {
  auto& nm = ctx.topology.node_map;
  auto it = nm.find(id);
  if (it == nm.end()) return false;
  std::uint32_t n = it->second;
  std::string owned(id);
  nm.erase(it);
  ctx.node_properties.erase(owned);
  // Every pair entry has at least one topology edge, so the node's own
  // adjacency names all the entries to drop (self-loops included).
  const auto& g = ctx.topology.graph;
  for (std::uint32_t e = g.first_edge(n, kOutgoing); e != kNoIndex; e = g.next_edge(e, kOutgoing))
    ctx.edge_properties.erase(EdgeKeyView{owned, g.node_weight(g.edge_target(e))});
  for (std::uint32_t e = g.first_edge(n, kIncoming); e != kNoIndex; e = g.next_edge(e, kIncoming))
    ctx.edge_properties.erase(EdgeKeyView{g.node_weight(g.edge_source(e)), owned});
  ctx.topology.graph.remove_node(n);
  append_line(ctx, "REMOVE_NODE|" + owned);
  return true;
}

bool remove_edge_locked(GraphWriteCtx& ctx, std::string_view source, std::string_view target) {
  auto s = ctx.topology.index_of(source);
  auto t = ctx.topology.index_of(target);
  if (!s || !t) return false;
  ctx.topology.graph.remove_edges_between(*s, *t);
  ctx.edge_properties.erase(EdgeKeyView{source, target});
  append_line(ctx, "REMOVE_EDGE|" + std::string(source) + "|" + std::string(target));
  return true;
}

bool cas_node_fields_locked(GraphWriteCtx& ctx, std::string_view id, const Object& conditions,
                            const Object& updates) {
  auto buf = ctx.node_properties.get(id);
  if (!buf || !*buf) return false;
  auto m = decode_map(**buf);
  if (!m) return false;
  static const Value kNull;
  for (const auto& [field, expected] : conditions) {
    auto it = m->find(field);
    const Value& cur = it == m->end() ? kNull : it->second;
    if (!(cur == expected)) return false;
  }
  for (const auto& [field, v] : updates) m->insert_or_assign(field, v);
  auto enc = encode_value(Value(std::move(*m)));
  if (!enc) return false;
  PropBuf nb = make_buf(std::move(*enc));
  std::string line = "CAS_NODE|" + std::string(id) + "|" + hex_of(nb);
  ctx.node_properties.insert_or_assign(std::string(id), std::move(nb));
  append_line(ctx, std::move(line));
  return true;
}

std::optional<Object> node_properties_map(const NodePropertyMap& m, std::string_view id) {
  auto buf = m.get(id);
  if (!buf || !*buf) return std::nullopt;
  return decode_map(**buf);
}

std::optional<Object> node_properties_with_id(const NodePropertyMap& m, std::string_view id) {
  auto o = node_properties_map(m, id);
  if (o && o->find("id") == o->end()) o->emplace("id", Value(std::string(id)));
  return o;
}

bool remove_node_if_matches(GraphWriteCtx& ctx, std::string_view id, const ov::types::PropertyFilter& filter) {
  auto m = node_properties_with_id(ctx.node_properties, id);
  if (!m) return false;
  if (!ov::types::property_filter_matches(filter, *m)) return false;
  remove_node_locked(ctx, id);
  return true;
}

bool forget_or_remove_node_locked(GraphWriteCtx& ctx, std::string_view id, bool hard) {
  if (hard) return remove_node_locked(ctx, id);
  Object upd;
  upd.emplace("forgotten", Value(true));
  return cas_node_fields_locked(ctx, id, Object{}, upd);
}

const Value* relationship_of(const Object& m) {
  auto it = m.find("relationship");
  if (it != m.end()) return &it->second;
  it = m.find("type");
  if (it != m.end()) return &it->second;
  return nullptr;
}

bool has_edge_with_relationship_in(const EdgePropertyMap& m, std::string_view source, std::string_view target,
                                   std::string_view relationship) {
  bool found = false;
  m.read(EdgeKeyView{source, target}, [&](const EdgePropList& list) {
    for (const auto& b : list) {
      if (!b) continue;
      auto o = decode_map(*b);
      if (!o) continue;
      const Value* r = relationship_of(*o);
      if (r && r->is_string() && r->as_string() == relationship) {
        found = true;
        return;
      }
    }
  });
  return found;
}

std::uint64_t invalidate_edge_locked(GraphWriteCtx& ctx, std::string_view source, std::string_view target,
                                     std::string_view relationship, std::uint64_t invalid_at,
                                     std::uint64_t tx_now) {
  std::uint64_t count = 0;
  ctx.edge_properties.update(EdgeKeyView{source, target}, [&](EdgePropList& list) {
    for (auto& b : list) {
      if (!b) continue;
      auto o = decode_map(*b);
      if (!o) continue;
      const Value* r = relationship_of(*o);
      if (!r || !r->is_string() || r->as_string() != relationship) continue;
      auto vu = o->find("valid_until");
      if (vu != o->end() && vu->second.is_uint() && vu->second.as_uint() <= invalid_at) continue;
      o->insert_or_assign("valid_until", Value::u64(invalid_at));
      o->insert_or_assign("tx_to", Value::u64(tx_now));
      auto enc = encode_value(Value(std::move(*o)));
      if (!enc) continue;
      b = make_buf(std::move(*enc));
      ++count;
    }
    if (count > 0)
      append_line(ctx, "INVALIDATE_EDGE|" + std::string(source) + "|" + std::string(target) + "|" +
                           std::string(relationship) + "|" + std::to_string(invalid_at) + "|" +
                           std::to_string(tx_now));
  });
  return count;
}

// ---------------------------------------------------------- change tracking

void ChangeNotifier::notify(std::uint64_t value) {
  if (!enabled_.load()) return;
  std::lock_guard g(mu_);
  std::vector<std::weak_ptr<GraphChangeListener>> alive;
  alive.reserve(listeners_.size());
  for (auto& w : listeners_) {
    if (auto l = w.lock()) {
      l->on_graph_changed(value);
      alive.push_back(std::move(w));
    }
  }
  listeners_ = std::move(alive);
  if (listeners_.empty()) enabled_.store(false);
}

void ChangeNotifier::register_listener(const std::shared_ptr<GraphChangeListener>& l) {
  {
    std::lock_guard g(mu_);
    listeners_.push_back(l);
  }
  enabled_.store(true);
}

std::size_t ChangeNotifier::listener_count() const {
  std::lock_guard g(mu_);
  return listeners_.size();
}

void register_change_listener(ChangeNotifier& n, const std::shared_ptr<GraphChangeListener>& l) {
  n.register_listener(l);
}

void invalidate_read_caches(const DoxalGraph& g) {
  {
    std::unique_lock lk(g.label_index_lock_);
    g.label_index_cache_.reset();
  }
  {
    std::unique_lock lk(g.property_index_lock_);
    g.property_index_cache_.reset();
  }
}

void mark_graph_changed(DoxalGraph& g) {
  g.dirty_.store(true);
  std::uint64_t v = g.change_counter_.fetch_add(1) + 1;
  invalidate_read_caches(g);
  g.change_notifier().notify(v);
}

void register_index_hook(DoxalGraph& g, std::unique_ptr<SecondaryIndexHook> hook) {
  if (hook->wants_change_sets()) g.index_hooks().wants_change_sets.store(true);
  std::unique_lock lk(g.index_hooks().registered_lock);
  g.index_hooks().registered_hooks.push_back(std::move(hook));
}

void set_read_through_source(DoxalGraph& g, std::shared_ptr<ReadThroughSource> source) {
  std::shared_ptr<ReadThroughSource> old;
  {
    std::unique_lock lk(g.read_through_lock_);
    old = std::move(g.read_through_);
    g.read_through_ = std::move(source);
  }
  // The old source is released here, outside the slot's lock.
}

// ------------------------------------------------------------- the record

DoxalGraph::WriteGuard DoxalGraph::lock_write() {
  return WriteGuard{std::unique_lock(topology_lock_),
                    GraphWriteCtx{topology_, node_properties_, edge_properties_, ledger_mutex_, ledger_}};
}

ov::Status DoxalGraph::add_node(std::string id, Bytes properties) {
  auto w = lock_write();
  return add_node_locked(w.ctx, std::move(id), make_buf(std::move(properties)));
}

ov::Status DoxalGraph::add_edge(std::string source, std::string target, Bytes properties) {
  auto w = lock_write();
  return add_edge_locked(w.ctx, std::move(source), std::move(target), make_buf(std::move(properties)));
}

void DoxalGraph::remove_node(std::string_view id) {
  auto w = lock_write();
  remove_node_locked(w.ctx, id);
}

void DoxalGraph::remove_edge(std::string_view source, std::string_view target) {
  auto w = lock_write();
  remove_edge_locked(w.ctx, source, target);
}

bool DoxalGraph::compare_and_set_node_fields(std::string_view id, const Object& conditions, const Object& updates) {
  auto w = lock_write();
  return cas_node_fields_locked(w.ctx, id, conditions, updates);
}

bool DoxalGraph::has_node(std::string_view id) const {
  auto lk = lock_read();
  return topology_.index_of(id).has_value();
}

bool DoxalGraph::has_edge(std::string_view source, std::string_view target) const {
  auto lk = lock_read();
  auto s = topology_.index_of(source);
  auto t = topology_.index_of(target);
  if (!s || !t) return false;
  return topology_.graph.find_edge(*s, *t).has_value();
}

bool DoxalGraph::has_edge_with_relationship(std::string_view source, std::string_view target,
                                            std::string_view relationship) const {
  return has_edge_with_relationship_in(edge_properties_, source, target, relationship);
}

std::uint64_t DoxalGraph::invalidate_edge(std::string_view source, std::string_view target,
                                          std::string_view relationship, std::uint64_t invalid_at,
                                          std::uint64_t tx_now) {
  auto w = lock_write();
  return invalidate_edge_locked(w.ctx, source, target, relationship, invalid_at, tx_now);
}

ov::Status DoxalGraph::supersede_edge(std::string source, std::string target, Bytes properties,
                                      std::string_view prior_source, std::string_view prior_target,
                                      std::string_view prior_relationship, std::uint64_t valid_at,
                                      std::uint64_t tx_now) {
  auto w = lock_write();
  // Check the new edge's endpoints first, so that a failing supersession
  // leaves the prior entries and the ledger untouched.
  if (!topology_.index_of(source)) return ov::Error("Source node '" + source + "' not found");
  if (!topology_.index_of(target)) return ov::Error("Target node '" + target + "' not found");
  invalidate_edge_locked(w.ctx, prior_source, prior_target, prior_relationship, valid_at, tx_now);
  return add_edge_locked(w.ctx, std::move(source), std::move(target), make_buf(std::move(properties)));
}

// ------------------------------------------------------------------ reads

std::optional<Bytes> DoxalGraph::get_node_properties(std::string_view id) const {
  std::optional<Bytes> out;
  if (node_properties_.read(id, [&](const PropBuf& b) { out = b ? *b : Bytes{}; })) return out;
  std::shared_ptr<ReadThroughSource> src;
  {
    std::shared_lock lk(read_through_lock_);
    src = read_through_;
  }
  if (!src) return std::nullopt;
  return src->read_node_properties(id);
}

std::vector<Bytes> DoxalGraph::get_edge_properties(std::string_view source, std::string_view target) const {
  std::vector<Bytes> out;
  edge_properties_.read(EdgeKeyView{source, target}, [&](const EdgePropList& l) {
    out.reserve(l.size());
    for (const auto& b : l) out.push_back(b ? *b : Bytes{});
  });
  return out;
}

std::vector<std::pair<std::string, Bytes>> DoxalGraph::list_nodes() const {
  std::vector<std::pair<std::string, Bytes>> out;
  node_properties_.for_each([&](const std::string& k, const PropBuf& b) { out.emplace_back(k, b ? *b : Bytes{}); });
  return out;
}

std::vector<std::tuple<std::string, std::string, Bytes>> DoxalGraph::list_edges() const {
  std::vector<std::tuple<std::string, std::string, Bytes>> out;
  edge_properties_.for_each([&](const EdgeKey& k, const EdgePropList& l) {
    for (const auto& b : l) out.emplace_back(k.source, k.target, b ? *b : Bytes{});
  });
  return out;
}

std::vector<std::string> DoxalGraph::node_ids() const {
  auto lk = lock_read();
  std::vector<std::string> out;
  out.reserve(topology_.node_map.size());
  for (const auto& [id, n] : topology_.node_map) out.push_back(id);
  return out;
}

std::uint64_t DoxalGraph::node_count() const {
  auto lk = lock_read();
  return topology_.node_map.size();
}

std::uint64_t DoxalGraph::edge_count() const {
  std::uint64_t n = 0;
  edge_properties_.for_each([&](const EdgeKey&, const EdgePropList& l) { n += l.size(); });
  return n;
}

void DoxalGraph::walk_neighbors(std::uint32_t n, Direction d, std::vector<std::string>& out) const {
  const auto& g = topology_.graph;
  int other = d == kOutgoing ? 1 : 0;
  for (std::uint32_t e = g.first_edge(n, d); e != kNoIndex; e = g.next_edge(e, d))
    out.push_back(g.node_weight(other == 1 ? g.edge_target(e) : g.edge_source(e)));
}

std::uint64_t DoxalGraph::count_edges(std::uint32_t n, Direction d) const {
  const auto& g = topology_.graph;
  std::uint64_t c = 0;
  for (std::uint32_t e = g.first_edge(n, d); e != kNoIndex; e = g.next_edge(e, d)) ++c;
  return c;
}

ov::Result<std::vector<std::string>> DoxalGraph::outgoing_neighbors(std::string_view id) const {
  auto lk = lock_read();
  auto n = topology_.index_of(id);
  if (!n) return ov::Error(not_found(id));
  std::vector<std::string> out;
  walk_neighbors(*n, kOutgoing, out);
  return out;
}

ov::Result<std::vector<std::string>> DoxalGraph::incoming_neighbors(std::string_view id) const {
  auto lk = lock_read();
  auto n = topology_.index_of(id);
  if (!n) return ov::Error(not_found(id));
  std::vector<std::string> out;
  walk_neighbors(*n, kIncoming, out);
  return out;
}

ov::Result<std::uint64_t> DoxalGraph::out_degree(std::string_view id) const {
  auto lk = lock_read();
  auto n = topology_.index_of(id);
  if (!n) return ov::Error(not_found(id));
  return count_edges(*n, kOutgoing);
}

ov::Result<std::uint64_t> DoxalGraph::in_degree(std::string_view id) const {
  auto lk = lock_read();
  auto n = topology_.index_of(id);
  if (!n) return ov::Error(not_found(id));
  return count_edges(*n, kIncoming);
}

ov::Result<std::vector<std::string>> DoxalGraph::neighbors(std::string_view id) const {
  auto lk = lock_read();
  auto n = topology_.index_of(id);
  if (!n) return ov::Error(not_found(id));
  const auto& g = topology_.graph;
  // Distinct node indexes first; ids are copied once each.
  std::vector<std::uint32_t> idx;
  for (std::uint32_t e = g.first_edge(*n, kIncoming); e != kNoIndex; e = g.next_edge(e, kIncoming))
    idx.push_back(g.edge_source(e));
  for (std::uint32_t e = g.first_edge(*n, kOutgoing); e != kNoIndex; e = g.next_edge(e, kOutgoing))
    idx.push_back(g.edge_target(e));
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  std::vector<std::string> out;
  out.reserve(idx.size());
  for (auto i : idx) out.push_back(g.node_weight(i));
  return out;
}

std::vector<std::string> DoxalGraph::get_ledger() const {
  std::lock_guard g(ledger_mutex_);
  return std::vector<std::string>(ledger_.lines.begin(), ledger_.lines.end());
}

void DoxalGraph::clear_ledger() {
  std::lock_guard g(ledger_mutex_);
  ledger_.lines.clear();
}

// ------------------------------------------------------------ fork, clear

std::shared_ptr<DoxalGraph> fork_graph(const DoxalGraph& src) {
  auto out = DoxalGraph::create();
  auto topo_lock = src.lock_read();
  out->topology().graph = src.topology().graph;
  out->topology().node_map = src.topology().node_map;
  src.node_properties().for_each(
      [&](const std::string& k, const PropBuf& b) { out->node_properties().insert_or_assign(k, b); });
  src.edge_properties().for_each(
      [&](const EdgeKey& k, const EdgePropList& l) { out->edge_properties().insert_or_assign(k, l); });
  std::lock_guard ledger_lock(src.ledger_mutex_);
  out->ledger_ = src.ledger_;
  auto store_lock = src.embeddings();
  out->embeddings_for_write().value = store_lock.value;
  return out;
}

void clear_content_locked(DoxalGraph& g, const DoxalGraph::WriteGuard&) {
  g.topology().graph.clear();
  g.topology().node_map.clear();
  g.node_properties().clear();
  g.edge_properties().clear();
  std::lock_guard lk(g.ledger_mutex_);
  g.ledger_.lines.clear();
}

void clear_graph(DoxalGraph& g) {
  auto w = g.lock_write();
  clear_content_locked(g, w);
  SemanticStore fresh;
  {
    auto lk = g.embeddings_for_write();
    std::swap(lk.value, fresh);
  }
  g.result_cache().clear();
}

std::shared_ptr<ReadThroughSource> DoxalGraph::read_through_source() const {
  std::shared_lock lk(read_through_lock_);
  return read_through_;
}

void DoxalGraph::edit_read_through_source(
    const std::function<void(std::shared_ptr<ReadThroughSource>&)>& edit) {
  std::unique_lock lk(read_through_lock_);
  edit(read_through_);
}

}  // namespace ov::core
