// Summary nodes, compaction by type, consolidation of episodes and the
// difference against another graph.
#include <unordered_set>

#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "record_util.hpp"

namespace ov::core {

using namespace detail;

namespace {

// Content id over sorted distinct member ids, optionally prefixed by a level.
std::uint64_t member_digest(const std::vector<std::string>& sorted_ids, const std::uint32_t* level) {
  ov::util::SipHasher13 h(0, 0);
  if (level) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = char((*level >> (8 * i)) & 0xff);
    h.write(std::string_view(b, 4));
  }
  for (const auto& id : sorted_ids) feed_text(h, id);
  return h.finish();
}

}  // namespace

// ------------------------------------------------------------- summaries

std::string DoxalGraph::create_summary_node(std::uint32_t level, const std::vector<std::string>& child_ids,
                                            const Object& properties) {
  std::vector<std::string> kids = child_ids;
  sort_unique(kids);
  std::string id;
  auto idv = properties.find("id");
  if (idv != properties.end() && idv->second.is_string())
    id = idv->second.as_string();
  else
    id = "summary:L" + std::to_string(level) + ":" + hex16(member_digest(kids, &level));
  {
    auto w = lock_write();
    Object m = node_properties_map(node_properties_, id).value_or(Object{});
    for (const auto& [k, v] : properties)
      if (k != "id") m.insert_or_assign(k, v);
    if (!m.count("type")) m.emplace("type", Value("SummaryNode"));
    m.insert_or_assign("summary_level", Value::u64(level));
    m.insert_or_assign("summary_child_count", Value::u64(kids.size()));
    if (auto b = encode_buf(m)) (void)add_node_locked(w.ctx, id, std::move(b));
    for (const auto& c : kids) {
      if (c == id || !topology_.index_of(c)) continue;
      if (has_edge_with_relationship_in(edge_properties_, id, c, "SUMMARIZES")) continue;
      (void)add_edge_locked(w.ctx, id, c, relationship_buf("SUMMARIZES"));
    }
  }
  mark_graph_changed(*this);
  return id;
}

std::vector<std::string> DoxalGraph::summary_children(std::string_view id) const {
  std::vector<std::string> out;
  auto targets = outgoing_targets(*this, id);
  if (!targets) return out;
  for (auto& t : *targets)
    if (has_edge_with_relationship_in(edge_properties_, id, t, "SUMMARIZES")) out.push_back(std::move(t));
  sort_unique(out);
  return out;
}

std::vector<std::string> DoxalGraph::summaries_at_level(std::uint32_t level) const {
  std::vector<std::string> out;
  for (auto& [id, bytes] : nodes_with_label("SummaryNode", 0)) {
    auto m = decode_map(bytes);
    if (!m) continue;
    auto l = u64_field(*m, "summary_level");
    if (l && *l == level) out.push_back(std::move(id));
  }
  sort_unique(out);
  return out;
}

std::vector<std::string> DoxalGraph::compact_nodes_by_type(std::string_view node_type, std::uint64_t threshold) {
  std::vector<std::string> ids;
  node_properties_.for_each([&](const std::string& id, const PropBuf& b) {
    if (!b) return;
    std::string_view text = ov::codec::as_text(view_of(*b));
    // Only JSON objects can match; MessagePack maps never start this way.
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') return;
    auto j = ov::codec::parse_json_text(text);
    if (!j || j->type() != ov::codec::Json::Type::Object) return;
    auto it = j->as_object().find("type");
    if (it == j->as_object().end() || it->second.type() != ov::codec::Json::Type::String) return;
    if (it->second.as_string() == node_type) ids.push_back(id);
  });
  if (ids.size() <= threshold) return {};
  Object counting{{"compacted_count", Value::u64(ids.size())},
                  {"original_type", Value(std::string(node_type))},
                  {"type", Value(std::string(node_type) + "_summary")}};
  std::string text = compact_json_text(Value(counting));
  (void)add_node("summary:" + std::string(node_type) + ":" + std::to_string(ids.size()),
                 Bytes(text.begin(), text.end()));
  for (const auto& id : ids) remove_node(id);
  return ids;
}

// ---------------------------------------------------------- consolidation

std::string DoxalGraph::consolidate_episodes(const std::vector<std::string>& episodic_ids, const Object& properties) {
  std::vector<std::string> eps = episodic_ids;
  sort_unique(eps);
  std::unordered_set<std::string_view> members(eps.begin(), eps.end());
  std::string id;
  auto idv = properties.find("id");
  if (idv != properties.end() && idv->second.is_string())
    id = idv->second.as_string();
  else
    id = "semantic:" + hex16(member_digest(eps, nullptr));
  {
    auto w = lock_write();
    std::optional<std::uint64_t> tx_min, tx_max;
    bool open = false;
    for (const auto& e : eps) {
      auto m = node_properties_map(node_properties_, e);
      if (!m) continue;
      if (auto f = u64_field(*m, "tx_from")) tx_min = tx_min ? std::min(*tx_min, *f) : *f;
      if (auto t = u64_field(*m, "tx_to"))
        tx_max = tx_max ? std::max(*tx_max, *t) : *t;
      else
        open = true;
    }
    Object m = node_properties_map(node_properties_, id).value_or(Object{});
    for (const auto& [k, v] : properties)
      if (k != "id") m.insert_or_assign(k, v);
    if (!m.count("type")) m.emplace("type", Value("SemanticMemory"));
    m.insert_or_assign("consolidated_from_count", Value::u64(eps.size()));
    if (!m.count("tx_from") && tx_min) m.emplace("tx_from", Value::u64(*tx_min));
    if (!m.count("tx_to") && tx_max && !open) m.emplace("tx_to", Value::u64(*tx_max));
    if (auto b = encode_buf(m)) (void)add_node_locked(w.ctx, id, std::move(b));

    struct Rec {
      std::string source, target;
      PropBuf bytes;
    };
    std::vector<Rec> recs;
    edge_properties_.for_each([&](const EdgeKey& k, const EdgePropList& list) {
      bool s_in = members.count(k.source) > 0;
      bool t_in = members.count(k.target) > 0;
      if (s_in == t_in) return;
      for (const auto& b : list) {
        if (s_in && k.target != id) recs.push_back({id, k.target, b});
        if (t_in && k.source != id) recs.push_back({k.source, id, b});
      }
    });
    auto bytes_of = [](const PropBuf& b) -> std::string_view {
      return b ? ov::codec::as_text(view_of(*b)) : std::string_view{};
    };
    std::sort(recs.begin(), recs.end(), [&](const Rec& a, const Rec& b) {
      if (a.source != b.source) return a.source < b.source;
      if (a.target != b.target) return a.target < b.target;
      return bytes_of(a.bytes) < bytes_of(b.bytes);
    });
    recs.erase(std::unique(recs.begin(), recs.end(),
                           [&](const Rec& a, const Rec& b) {
                             return a.source == b.source && a.target == b.target &&
                                    bytes_of(a.bytes) == bytes_of(b.bytes);
                           }),
               recs.end());
    for (auto& r : recs) {
      std::optional<std::string> rel;
      if (r.bytes) {
        if (auto o = decode_map(*r.bytes)) {
          const Value* v = relationship_of(*o);
          if (v && v->is_string()) rel = v->as_string();
        }
      }
      if (rel && has_edge_with_relationship_in(edge_properties_, r.source, r.target, *rel)) continue;
      (void)add_edge_locked(w.ctx, r.source, r.target, r.bytes);
    }
    for (const auto& e : eps) {
      if (e == id || !topology_.index_of(e)) continue;
      if (!has_edge_with_relationship_in(edge_properties_, id, e, "CONSOLIDATES"))
        (void)add_edge_locked(w.ctx, id, e, relationship_buf("CONSOLIDATES"));
      cas_node_fields_locked(w.ctx, e, Object{},
                             Object{{"consolidated", Value(true)}, {"consolidated_into", Value(id)}});
    }
  }
  mark_graph_changed(*this);
  return id;
}

// ------------------------------------------------------------------ diff

std::string DoxalGraph::diff_against(const GraphView& other) const {
  auto lk = lock_read();
  Array added, removed, modified, e_added, e_removed;
  for (const auto& [id, n] : other.node_map)
    if (topology_.node_map.find(id) == topology_.node_map.end()) added.emplace_back(id);
  for (const auto& [id, n] : topology_.node_map)
    if (other.node_map.find(id) == other.node_map.end()) removed.emplace_back(id);
  auto check = [&](const std::string& id) {
    std::optional<PropBuf> mine = node_properties_.get(id);
    auto it = other.node_properties.find(id);
    bool theirs = it != other.node_properties.end();
    if (!mine && !theirs) return;
    if (mine.has_value() != theirs) {
      modified.emplace_back(id);
      return;
    }
    static const Bytes kEmpty;
    const Bytes& a = *mine ? **mine : kEmpty;
    const Bytes& b = it->second ? *it->second : kEmpty;
    if (a != b) modified.emplace_back(id);
  };
  if (topology_.node_map.size() <= other.node_map.size()) {
    for (const auto& [id, n] : topology_.node_map)
      if (other.node_map.find(id) != other.node_map.end()) check(id);
  } else {
    for (const auto& [id, n] : other.node_map)
      if (topology_.node_map.find(id) != topology_.node_map.end()) check(id);
  }
  std::unordered_set<EdgeKey, SeededEdgeHash, EdgeKeyEq> mine;
  edge_properties_.for_each([&](const EdgeKey& k, const EdgePropList&) { mine.insert(k); });
  for (const auto& k : mine)
    if (other.edge_properties.find(k) == other.edge_properties.end())
      e_removed.emplace_back(Array{Value(k.source), Value(k.target)});
  for (const auto& [k, l] : other.edge_properties)
    if (!mine.count(k)) e_added.emplace_back(Array{Value(k.source), Value(k.target)});
  Object out{{"edges_added", Value(std::move(e_added))},
             {"edges_removed", Value(std::move(e_removed))},
             {"nodes_added", Value(std::move(added))},
             {"nodes_modified", Value(std::move(modified))},
             {"nodes_removed", Value(std::move(removed))}};
  return compact_json_text(Value(std::move(out)));
}

}  // namespace ov::core
