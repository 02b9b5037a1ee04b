#include <algorithm>

#include "ov/core/graph.hpp"
#include "ov/core/options.hpp"
#include "ov/util/float_text.hpp"

namespace ov::core {

namespace {

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

class LabelIndexHook final : public SecondaryIndexHook {
 public:
  bool can_answer(const IndexQuery& q) const override { return q.kind == IndexQuery::Kind::Label; }
  std::optional<std::vector<std::string>> lookup(DoxalGraph& g, const IndexQuery& q) override {
    if (q.kind != IndexQuery::Kind::Label) return std::nullopt;
    std::vector<std::string> ids;
    for (auto& [id, bytes] : g.nodes_with_label(q.name, 0)) ids.push_back(std::move(id));
    return ids;
  }
};

class PropertyIndexHook final : public SecondaryIndexHook {
 public:
  bool can_answer(const IndexQuery& q) const override { return q.kind == IndexQuery::Kind::Property; }
  std::optional<std::vector<std::string>> lookup(DoxalGraph& g, const IndexQuery& q) override {
    if (q.kind != IndexQuery::Kind::Property) return std::nullopt;
    return g.nodes_with_property_value(q.name, q.value_text);
  }
};

class PlainHook final : public SecondaryIndexHook {};

class SemanticStoreHook final : public SecondaryIndexHook {
 public:
  BatchOutcome apply_batch(DoxalGraph& g, const ChangeSet& cs) override {
    if (!cs.nodes_removed.empty()) {
      auto lk = g.embeddings_for_write();
      for (const auto& id : cs.nodes_removed) semantic_store_remove(lk.value, id);
    }
    return {BatchOutcome::Kind::Applied, {}};
  }
};

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

LabelIndex build_label_index(const NodePropertyMap& props) {
  LabelIndex idx;
  props.for_each([&](const std::string& id, const PropBuf& b) {
    if (!b) return;
    auto m = decode_map(*b);
    if (!m) return;
    for (const char* key : {"type", "node_type", "label"}) {
      auto it = m->find(key);
      if (it != m->end() && it->second.is_string()) idx.by_label[it->second.as_string()].push_back(id);
    }
    auto it = m->find("labels");
    if (it != m->end() && it->second.is_array())
      for (const auto& e : it->second.as_array())
        if (e.is_string()) idx.by_label[e.as_string()].push_back(id);
  });
  for (auto& [label, ids] : idx.by_label) sort_unique(ids);
  return idx;
}

std::unordered_map<std::string, std::vector<std::string>> build_value_map(const NodePropertyMap& props,
                                                                          const std::string& name) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  props.for_each([&](const std::string& id, const PropBuf& b) {
    if (!b) return;
    auto m = decode_map(*b);
    if (!m) return;
    auto it = m->find(name);
    if (it == m->end()) return;
    if (auto t = index_value_text(it->second)) out[*t].push_back(id);
  });
  for (auto& [v, ids] : out) sort_unique(ids);
  return out;
}

void collect_label(const DoxalGraph& g, const LabelIndex& idx, std::string_view label, std::uint64_t limit,
                   std::vector<std::pair<std::string, Bytes>>& out) {
  auto it = idx.by_label.find(std::string(label));
  if (it == idx.by_label.end()) return;
  for (const auto& id : it->second) {
    if (limit != 0 && out.size() >= limit) break;
    g.node_properties().read(id, [&](const PropBuf& b) { out.emplace_back(id, b ? *b : Bytes{}); });
  }
}

}  // namespace

namespace {
std::uint64_t next_graph_instance_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

DoxalGraph::DoxalGraph() : node_properties_(kNodeMapShards), instance_id_(next_graph_instance_id()) {
  index_hooks_.builtin_hooks.push_back(std::make_unique<LabelIndexHook>());
  index_hooks_.builtin_hooks.push_back(std::make_unique<PropertyIndexHook>());
  index_hooks_.builtin_hooks.push_back(std::make_unique<PlainHook>());
  index_hooks_.builtin_hooks.push_back(std::make_unique<SemanticStoreHook>());
}

std::optional<LabelIndex> DoxalGraph::label_index_cache() const {
  std::shared_lock lk(label_index_lock_);
  return label_index_cache_;
}

std::optional<PropertyIndex> DoxalGraph::property_index_cache() const {
  std::shared_lock lk(property_index_lock_);
  return property_index_cache_;
}

std::optional<std::string> index_value_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::UInt: return std::to_string(v.as_uint());
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float: return ov::types::float_text(v.as_float());
    case Value::Kind::String: return v.as_string();
    default: return std::nullopt;
  }
}

namespace {
CoreOptions& options_slot() {
  static CoreOptions o;
  return o;
}
}  // namespace

void set_core_options(CoreOptions options) { options_slot() = std::move(options); }
const CoreOptions& core_options() { return options_slot(); }

bool incremental_index_from(std::optional<std::string_view> text) {
  if (!text) return true;
  std::string t = trim(*text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

bool incremental_index_enabled() { return core_options().incremental_index; }

std::uint64_t max_indexed_properties_from(std::optional<std::string_view> text) {
  if (!text) return 32;
  std::string t = trim(*text);
  auto v = parse_cache_capacity(t);  // same digits rule: optional '+', decimal, 64 bits
  if (!v || *v == 0) return 32;
  return *v;
}

std::vector<std::string> indexed_properties_from(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view all = *text;
  while (true) {
    auto comma = all.find(',');
    std::string piece = trim(all.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::pair<std::string, Bytes>> DoxalGraph::nodes_with_label(std::string_view label,
                                                                        std::uint64_t limit) const {
  std::vector<std::pair<std::string, Bytes>> out;
  if (label.empty()) {
    node_properties_.for_each([&](const std::string& id, const PropBuf& b) {
      if (limit != 0 && out.size() >= limit) return;
      out.emplace_back(id, b ? *b : Bytes{});
    });
    return out;
  }
  {
    std::shared_lock lk(label_index_lock_);
    if (label_index_cache_) {
      collect_label(*this, *label_index_cache_, label, limit, out);
      return out;
    }
  }
  // Built without any cache lock; installed only when no change was marked
  // meanwhile, so an index that may predate a change is never kept.
  std::uint64_t version = change_count();
  LabelIndex idx = build_label_index(node_properties_);
  collect_label(*this, idx, label, limit, out);
  std::unique_lock lk(label_index_lock_);
  if (change_count() == version) label_index_cache_ = std::move(idx);
  return out;
}

std::optional<std::vector<std::string>> DoxalGraph::nodes_with_property_value(std::string_view name,
                                                                              std::string_view value_text) const {
  auto answer = [&](const PropertyIndex& idx) -> std::optional<std::vector<std::string>> {
    auto it = idx.by_name.find(std::string(name));
    if (it == idx.by_name.end()) return std::nullopt;
    auto v = it->second.find(std::string(value_text));
    if (v == it->second.end()) return std::vector<std::string>{};
    return v->second;
  };
  {
    std::shared_lock lk(property_index_lock_);
    if (property_index_cache_) {
      if (auto a = answer(*property_index_cache_)) return a;
    }
  }
  std::unique_lock lk(property_index_lock_);
  if (!property_index_cache_) property_index_cache_.emplace();
  PropertyIndex& idx = *property_index_cache_;
  std::uint64_t max = core_options().max_indexed_properties;
  if (idx.names.empty()) {
    for (const auto& n : core_options().indexed_properties) {
      if (idx.names.size() >= max) break;
      if (idx.by_name.count(n)) continue;
      idx.by_name.emplace(n, build_value_map(node_properties_, n));
      idx.names.push_back(n);
    }
  }
  if (auto a = answer(idx)) return a;
  if (idx.names.size() >= max) return std::nullopt;
  std::string n(name);
  idx.by_name.emplace(n, build_value_map(node_properties_, n));
  idx.names.push_back(n);
  return answer(idx);
}

std::pair<std::uint64_t, std::uint64_t> run_index_hooks(DoxalGraph& g, const ChangeSet& cs) {
  if (cs.empty()) return {0, 0};
  std::uint64_t applied = 0, not_applied = 0;
  for (auto& h : g.index_hooks().builtin_hooks) {
    if (h->apply_batch(g, cs).kind == BatchOutcome::Kind::Applied) {
      ++applied;
    } else {
      (void)h->rebuild(g);
      ++not_applied;
    }
  }
  std::shared_lock lk(g.index_hooks().registered_lock);
  for (auto& h : g.index_hooks().registered_hooks) {
    if (h->apply_batch(g, cs).kind == BatchOutcome::Kind::Applied) ++applied;
    else ++not_applied;
  }
  return {applied, not_applied};
}

}  // namespace ov::core
