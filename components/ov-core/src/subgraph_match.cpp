#include "ov/core/subgraph_match.hpp"

#include <unordered_map>
#include <unordered_set>

namespace ov::core {

namespace {

const Bytes& empty_map_bytes() {
  static const Bytes b{0x80};
  return b;
}

bool values_contained(const Value& p, const Value& t) {
  if (p.is_object() && t.is_object()) {
    const Object& tm = t.as_object();
    for (const auto& [k, v] : p.as_object()) {
      auto it = tm.find(k);
      if (it == tm.end() || !(it->second == v)) return false;
    }
    return true;
  }
  return p == t;
}

ByteView node_bytes(const GraphView& v, std::string_view id) {
  auto it = v.node_properties.find(id);
  if (it == v.node_properties.end() || !it->second) return view_of(empty_map_bytes());
  return view_of(*it->second);
}

struct Search {
  const GraphView& target;
  const GraphView& pattern;
  const Vf2Limits& limits;
  std::vector<std::string> order;
  // Decoded pattern node properties, by position; nullopt = undecodable.
  std::vector<std::optional<Value>> pattern_props;
  // Target node properties decoded on first use.
  std::unordered_map<std::string_view, std::optional<Value>> target_props;
  std::vector<std::string_view> all_targets;
  Vf2Assignment assignment;
  std::unordered_set<std::string_view> used;
  std::vector<Vf2Assignment> results;
  std::uint64_t steps = 0;
  std::string error;

  const std::optional<Value>& target_value(std::string_view id) {
    auto it = target_props.find(id);
    if (it != target_props.end()) return it->second;
    return target_props.emplace(id, decode_value(node_bytes(target, id))).first->second;
  }

  // Candidates: the target neighbours of an assigned pattern neighbour when
  // there is one (any other node would fail that edge test), else all nodes.
  std::vector<std::string_view> candidates(std::string_view p) {
    const auto& pg = pattern.graph;
    auto pi = pattern.node_map.find(p);
    std::uint32_t pn = pi->second;
    auto gather = [&](std::string_view anchor, Direction d) {
      std::vector<std::string_view> out;
      auto ti = target.node_map.find(anchor);
      if (ti == target.node_map.end()) return out;
      const auto& tg = target.graph;
      std::unordered_set<std::uint32_t> seen;
      for (std::uint32_t e = tg.first_edge(ti->second, d); e != kNoIndex; e = tg.next_edge(e, d)) {
        std::uint32_t o = d == kOutgoing ? tg.edge_target(e) : tg.edge_source(e);
        if (seen.insert(o).second) out.push_back(tg.node_weight(o));
      }
      return out;
    };
    for (std::uint32_t e = pg.first_edge(pn, kIncoming); e != kNoIndex; e = pg.next_edge(e, kIncoming)) {
      const std::string& s = pg.node_weight(pg.edge_source(e));
      if (s == p) continue;
      auto a = assignment.find(s);
      if (a != assignment.end()) return gather(a->second, kOutgoing);
    }
    for (std::uint32_t e = pg.first_edge(pn, kOutgoing); e != kNoIndex; e = pg.next_edge(e, kOutgoing)) {
      const std::string& q = pg.node_weight(pg.edge_target(e));
      if (q == p) continue;
      auto a = assignment.find(q);
      if (a != assignment.end()) return gather(a->second, kIncoming);
    }
    return all_targets;
  }

  bool feasible(std::size_t d, std::string_view p, std::string_view t) {
    if (used.count(t)) return false;
    const auto& pv = pattern_props[d];
    const auto& tv = target_value(t);
    if (!pv || !tv || !values_contained(*pv, *tv)) return false;
    const auto& pg = pattern.graph;
    std::uint32_t pn = pattern.node_map.find(p)->second;
    for (std::uint32_t e = pg.first_edge(pn, kIncoming); e != kNoIndex; e = pg.next_edge(e, kIncoming)) {
      const std::string& s = pg.node_weight(pg.edge_source(e));
      if (s == p) continue;
      auto a = assignment.find(s);
      if (a == assignment.end()) continue;
      if (!target.view_has_edge(a->second, t) || !edge_properties_match(target, pattern, s, p, a->second, t))
        return false;
    }
    for (std::uint32_t e = pg.first_edge(pn, kOutgoing); e != kNoIndex; e = pg.next_edge(e, kOutgoing)) {
      const std::string& q = pg.node_weight(pg.edge_target(e));
      if (q == p) continue;
      auto a = assignment.find(q);
      if (a == assignment.end()) continue;
      if (!target.view_has_edge(t, a->second) || !edge_properties_match(target, pattern, p, q, t, a->second))
        return false;
    }
    return true;
  }

  bool extend(std::size_t d) {
    if (d == order.size()) {
      if (results.size() >= limits.max_results) {
        error = "Subgraph match exceeded " + std::to_string(limits.max_results) + " results";
        return false;
      }
      results.push_back(assignment);
      return true;
    }
    const std::string& p = order[d];
    for (std::string_view t : candidates(p)) {
      if (++steps > limits.max_steps) {
        error = "Subgraph match exceeded " + std::to_string(limits.max_steps) + " search steps";
        return false;
      }
      if (!feasible(d, p, t)) continue;
      assignment.emplace(p, std::string(t));
      used.insert(t);
      bool ok = extend(d + 1);
      assignment.erase(p);
      used.erase(t);
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

bool properties_match(ByteView pattern, ByteView target) {
  auto p = decode_value(pattern);
  if (!p) return false;
  auto t = decode_value(target);
  if (!t) return false;
  return values_contained(*p, *t);
}

bool edge_properties_match(const GraphView& target, const GraphView& pattern, std::string_view ps,
                           std::string_view pt, std::string_view ts, std::string_view tt) {
  auto pi = pattern.edge_properties.find(EdgeKeyView{ps, pt});
  if (pi == pattern.edge_properties.end()) return true;
  auto ti = target.edge_properties.find(EdgeKeyView{ts, tt});
  if (ti == target.edge_properties.end()) return false;
  std::vector<std::optional<Value>> tvals;
  tvals.reserve(ti->second.size());
  for (const auto& b : ti->second) tvals.push_back(b ? decode_value(view_of(*b)) : std::nullopt);
  for (const auto& pb : pi->second) {
    auto pv = pb ? decode_value(view_of(*pb)) : std::nullopt;
    if (!pv) return false;
    bool found = false;
    for (const auto& tv : tvals)
      if (tv && values_contained(*pv, *tv)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

ov::Result<std::vector<Vf2Assignment>> vf2_subgraph_match(const GraphView& target, const GraphView& pattern,
                                                          const Vf2Limits& limits) {
  Search s{target, pattern, limits, {}, {}, {}, {}, {}, {}, {}, 0, {}};
  for (const auto& [id, n] : pattern.node_map) s.order.push_back(id);
  if (s.order.empty()) return std::vector<Vf2Assignment>{};
  if (s.order.size() > limits.max_pattern_nodes)
    return ov::Error("Pattern graph has " + std::to_string(s.order.size()) + " nodes; at most " +
                     std::to_string(limits.max_pattern_nodes) + " are allowed");
  for (const auto& id : s.order) s.pattern_props.push_back(decode_value(node_bytes(pattern, id)));
  s.all_targets.reserve(target.node_map.size());
  for (const auto& [id, n] : target.node_map) s.all_targets.push_back(id);
  if (!s.extend(0)) return ov::Error(s.error);
  return std::move(s.results);
}

}  // namespace ov::core
