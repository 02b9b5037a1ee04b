#include "ov/compute/live_graph.hpp"

#include <chrono>
#include <unordered_map>

#include "ov/codec/msgpack.hpp"
#include "ov/compute/props.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"

namespace ov::compute {

using ov::types::Value;
namespace core = ov::core;

GraphInput from_graph_view(const core::GraphView& view) {
  GraphInput g;
  const auto& sg = view.graph;
  const auto& raw_nodes = sg.raw_nodes();
  const auto& raw_edges = sg.raw_edges();
  g.nodes.resize(raw_nodes.size());
  g.edges.resize(raw_edges.size());
  for (std::uint32_t e = 0; e < raw_edges.size(); ++e) {
    if (!raw_edges[e].weight) continue;
    g.edges[e] = GraphInput::Edge{raw_edges[e].node[0], raw_edges[e].node[1], true};
  }
  for (std::uint32_t n = 0; n < raw_nodes.size(); ++n) {
    if (!raw_nodes[n].weight) continue;
    auto& node = g.nodes[n];
    node.id = *raw_nodes[n].weight;
    node.live = true;
    for (auto e = sg.first_edge(n, core::kOutgoing); e != core::kNoIndex; e = sg.next_edge(e, core::kOutgoing))
      node.out_edges.push_back(e);
    for (auto e = sg.first_edge(n, core::kIncoming); e != core::kNoIndex; e = sg.next_edge(e, core::kIncoming))
      node.in_edges.push_back(e);
    // The container lists newest first; the input keeps oldest first.
    std::reverse(node.out_edges.begin(), node.out_edges.end());
    std::reverse(node.in_edges.begin(), node.in_edges.end());
  }
  g.node_map.reserve(view.node_map.size());
  for (const auto& [id, idx] : view.node_map) g.node_map.emplace(id, idx);
  for (const auto& [id, buf] : view.node_properties) {
    auto it = view.node_map.find(id);
    if (it == view.node_map.end() || !buf) continue;
    g.nodes[it->second].properties = buf;
  }
  for (const auto& [key, list] : view.edge_properties) {
    auto& out = g.edge_properties[GraphInput::PairKey(key.source, key.target)];
    out.reserve(list.size());
    for (const auto& b : list) out.push_back(b ? *b : Bytes{});
  }
  return g;
}

// ---------------------------------------------------------------- batch

namespace {

const Value* text_member(const Value& op, std::string_view key) {
  const Value* v = op.find(key);
  if (!v || !v->is_string() || v->as_string().empty()) return nullptr;
  return v;
}

ov::Result<core::PropBuf> properties_buf(const Value& op) {
  const Value* p = op.find("properties");
  OV_ASSIGN_OR_RETURN(auto bytes, encode_msgpack_value(p ? *p : Value(ov::types::Object{})));
  return core::make_buf(std::move(bytes));
}

}  // namespace

ov::Result<Bytes> batch_update(core::DoxalGraph& graph, const Bytes& operations) {
  // The outer array counts as one of the 1023 levels allowed.
  auto decoded = decode_msgpack_value(operations, 1023);
  if (decoded.ok() && !decoded->is_array())
    decoded = ov::Error("invalid type: expected an array of operations");
  if (!decoded.ok()) return ov::Error("[DoxalGraph::batch_update] invalid MsgPack: " + decoded.message());
  const auto& ops = decoded->as_array();

  std::uint32_t added_nodes = 0, removed_nodes = 0, added_edges = 0, removed_edges = 0;
  std::vector<std::string> errors;
  auto unknown = [&](std::size_t i, std::string_view name) {
    errors.push_back("op[" + std::to_string(i) + "]: unknown operation '" + std::string(name) + "'");
  };
  {
    auto guard = graph.lock_write();
    auto& ctx = guard.ctx;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const Value& op = ops[i];
      const Value* name = op.is_object() ? op.find("op") : nullptr;
      if (!name || !name->is_string()) {
        unknown(i, "");
        continue;
      }
      const std::string& kind = name->as_string();
      if (kind == "remove_node") {
        if (const Value* id = text_member(op, "id")) {
          core::remove_node_locked(ctx, id->as_string());
          ++removed_nodes;
        }
      } else if (kind == "remove_edge") {
        const Value* s = text_member(op, "source");
        const Value* t = text_member(op, "target");
        if (s && t) {
          core::remove_edge_locked(ctx, s->as_string(), t->as_string());
          ++removed_edges;
        }
      } else if (kind == "add_node") {
        if (const Value* id = text_member(op, "id")) {
          auto buf = properties_buf(op);
          ov::Status st = buf.ok() ? core::add_node_locked(ctx, id->as_string(), std::move(buf).value())
                                   : ov::Status(buf.error());
          // A write the primitive refuses is reported, not counted.
          if (st.ok()) ++added_nodes;
          else errors.push_back("op[" + std::to_string(i) + "]: " + st.message());
        }
      } else if (kind == "add_edge") {
        const Value* s = text_member(op, "source");
        const Value* t = text_member(op, "target");
        if (s && t) {
          auto buf = properties_buf(op);
          ov::Status st = buf.ok() ? core::add_edge_locked(ctx, s->as_string(), t->as_string(),
                                                           std::move(buf).value())
                                   : ov::Status(buf.error());
          if (st.ok()) ++added_edges;
          else errors.push_back("op[" + std::to_string(i) + "]: " + st.message());
        }
      } else {
        unknown(i, kind);
      }
    }
  }
  ov::codec::Writer w;
  w.write_map_header(5);
  w.write_str("added_edges");
  w.write_uint(added_edges);
  w.write_str("added_nodes");
  w.write_uint(added_nodes);
  w.write_str("errors");
  w.write_array_header(errors.size());
  for (const auto& e : errors) w.write_str(e);
  w.write_str("removed_edges");
  w.write_uint(removed_edges);
  w.write_str("removed_nodes");
  w.write_uint(removed_nodes);
  if (!w.ok()) return w.status().error();
  return w.take();
}

// ---------------------------------------------------------------- prune

PruneCounts prune_by_lifecycle(core::DoxalGraph& graph, std::uint64_t max_age_secs, double min_score) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return prune_by_lifecycle_at(graph, max_age_secs, min_score, secs > 0 ? std::uint64_t(secs) : 0);
}

PruneCounts prune_by_lifecycle_at(core::DoxalGraph& graph, std::uint64_t max_age_secs, double min_score,
                                  std::uint64_t now) {
  std::vector<std::string> selected;
  graph.node_properties().for_each([&](const std::string& id, const core::PropBuf& buf) {
    if (!buf) return;
    auto v = decode_msgpack_value(*buf, 1024);
    if (!v.ok()) return;
    std::uint64_t created_at = 0;
    double score = 1.0;
    if (v->is_object()) {
      if (const Value* c = v->find("created_at"); c && c->is_uint()) created_at = c->as_uint();
      if (auto s = number_of(v->find("score"))) score = *s;
      if (const Value* st = v->find("lifecycle_state"); st && st->is_string()) {
        if (st->as_string() == "archived" || st->as_string() == "compacted") return;
      }
    }
    const std::uint64_t age = created_at < now ? now - created_at : 0;
    if (score < min_score || (max_age_secs != 0 && created_at != 0 && age > max_age_secs))
      selected.push_back(id);
  });
  PruneCounts out;
  for (const auto& id : selected) {
    std::uint64_t pairs = 0;
    graph.edge_properties().for_each([&](const core::EdgeKey& k, const core::EdgePropList&) {
      if (k.source == id || k.target == id) ++pairs;
    });
    graph.remove_node(id);
    out.edges_removed += pairs;
  }
  out.nodes_removed = selected.size();
  out.nodes_archived = selected.size();
  return out;
}

// ------------------------------------------------------------ inference

namespace {

std::optional<std::string> type_text(const core::PropBuf& buf) {
  if (!buf) return std::nullopt;
  auto v = decode_properties(buf.get());
  if (!v) return std::nullopt;
  const Value* t = v->find("type");
  if (!t || !t->is_string()) return std::nullopt;
  return t->as_string();
}

// Edge records with a text "type", in the map's iteration order.
template <class F>
void for_each_typed_edge_record(const core::DoxalGraph& graph, F&& f) {
  graph.edge_properties().for_each([&](const core::EdgeKey& k, const core::EdgePropList& list) {
    for (const auto& buf : list)
      if (auto t = type_text(buf)) f(k.source, k.target, *t);
  });
}

// Rewrites one node's map under exclusive access to its entry; blobs that
// do not decode to a map stay as they are.
template <class F>
void update_node_map(core::DoxalGraph& graph, const std::string& id, F&& change) {
  graph.node_properties().update(id, [&](core::PropBuf& buf) {
    if (!buf) return;
    auto v = decode_properties(buf.get());
    if (!v) return;
    change(v->as_object());
    auto bytes = encode_msgpack_value(*v);
    if (bytes.ok()) buf = core::make_buf(std::move(bytes).value());
  });
}

// Writes implied edges under the topology write lock: a topology edge when
// both ends are nodes and none joins them yet, and a record in every case.
void write_implied_edges(core::DoxalGraph& graph,
                         const std::vector<std::tuple<std::string, std::string, std::string>>& edges,
                         bool chain) {
  if (edges.empty()) return;
  auto guard = graph.lock_write();
  auto& topo = guard.ctx.topology;
  for (const auto& [s, o, p] : edges) {
    if (!topo.node_map.empty()) {
      auto si = topo.index_of(s);
      auto oi = topo.index_of(o);
      if (si && oi && !topo.graph.find_edge(*si, *oi)) topo.graph.add_edge(*si, *oi, s + ":" + o);
    }
    ov::types::Object rec;
    rec.emplace("type", Value(p));
    rec.emplace("inferred", Value(true));
    if (chain) rec.emplace("chain", Value(true));
    auto bytes = encode_msgpack_value(Value(std::move(rec)));
    if (!bytes.ok()) continue;
    auto buf = core::make_buf(std::move(bytes).value());
    guard.ctx.edge_properties.upsert(core::EdgeKey{s, o}, [&](core::EdgePropList& l) { l.push_back(buf); });
  }
}

}  // namespace

std::vector<InferredTriple> run_closure_inference(core::DoxalGraph& graph, TextPairs subclass_relations,
                                                  TextPairs subproperty_relations,
                                                  std::vector<std::string> symmetric_properties,
                                                  std::vector<std::string> transitive_properties,
                                                  TextPairs inverse_properties) {
  std::vector<TypeFact> types;
  graph.node_properties().for_each([&](const std::string& id, const core::PropBuf& buf) {
    if (auto t = type_text(buf)) types.emplace_back(id, *t);
  });
  std::vector<EdgeFact> facts;
  for_each_typed_edge_record(graph, [&](const std::string& s, const std::string& t, const std::string& p) {
    facts.emplace_back(s, t, p);
  });
  CpuJoinBackend backend;
  auto res = rule_closure(types, facts, std::move(subclass_relations), std::move(subproperty_relations),
                          std::move(symmetric_properties), std::move(transitive_properties),
                          std::move(inverse_properties), backend);
  std::vector<InferredTriple> out;
  for (const auto& [node, cls] : res.derived_types) {
    out.push_back({node, "type", cls, kClosureInferenceTag});
    update_node_map(graph, node, [&](ov::types::Object& m) { m.insert_or_assign("inferred_type", Value(cls)); });
  }
  for (const auto& [s, o, p] : res.derived_triples) out.push_back({s, p, o, kClosureInferenceTag});
  write_implied_edges(graph, res.derived_triples, false);
  return out;
}

std::vector<InferredTriple> run_domain_range_inference(core::DoxalGraph& graph, TextPairs domain_rules,
                                                       TextPairs range_rules) {
  std::unordered_map<std::string, std::vector<std::string>> domain, range;
  for (auto& [p, c] : domain_rules) domain[p].push_back(c);
  for (auto& [p, c] : range_rules) range[p].push_back(c);
  std::vector<InferredTriple> out;
  std::vector<std::pair<std::string, std::string>> pending;
  for_each_typed_edge_record(graph, [&](const std::string& s, const std::string& t, const std::string& p) {
    if (auto it = domain.find(p); it != domain.end()) {
      for (const auto& c : it->second) {
        pending.emplace_back(s, c);
        out.push_back({s, "rdf:type", c, "domain_inference"});
      }
    }
    if (auto it = range.find(p); it != range.end()) {
      for (const auto& c : it->second) {
        pending.emplace_back(t, c);
        out.push_back({t, "rdf:type", c, "range_inference"});
      }
    }
  });
  for (const auto& [node, cls] : pending) {
    update_node_map(graph, node, [&](ov::types::Object& m) {
      auto it = m.find("inferred_types");
      if (it == m.end()) it = m.emplace("inferred_types", Value(ov::types::Array{})).first;
      if (!it->second.is_array()) return;
      auto& arr = it->second.as_array();
      const Value c(cls);
      for (const auto& x : arr)
        if (x == c) return;
      arr.push_back(c);
    });
  }
  return out;
}

std::vector<InferredTriple> run_property_chain_inference(
    core::DoxalGraph& graph, std::vector<std::tuple<std::string, std::string, std::string>> property_chains) {
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> by_type;
  for_each_typed_edge_record(graph, [&](const std::string& s, const std::string& t, const std::string& p) {
    by_type[p].emplace_back(s, t);
  });
  static const std::vector<std::pair<std::string, std::string>> kNone;
  std::vector<InferredTriple> out;
  std::vector<std::tuple<std::string, std::string, std::string>> pending;
  for (const auto& [p1, p2, p] : property_chains) {
    auto i1 = by_type.find(p1);
    auto i2 = by_type.find(p2);
    const auto& first = i1 == by_type.end() ? kNone : i1->second;
    const auto& second = i2 == by_type.end() ? kNone : i2->second;
    std::unordered_map<std::string, std::vector<std::string>> targets_of;
    for (const auto& [x, y] : second) targets_of[x].push_back(y);
    for (const auto& [a, b] : first) {
      auto it = targets_of.find(b);
      if (it == targets_of.end()) continue;
      for (const auto& c : it->second) {
        bool exists = false;
        graph.edge_properties().read(core::EdgeKeyView{a, c}, [&](const core::EdgePropList& l) {
          for (const auto& buf : l)
            if (auto t = type_text(buf); t && *t == p) exists = true;
        });
        if (exists) continue;
        pending.emplace_back(a, c, p);
        out.push_back({a, p, c, "property_chain"});
      }
    }
  }
  write_implied_edges(graph, pending, true);
  return out;
}

}  // namespace ov::compute
