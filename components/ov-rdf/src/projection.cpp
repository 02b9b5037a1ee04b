#include "ov/rdf/projection.hpp"

#include <fmt/format.h>

#include "ov/codec/json.hpp"
#include "ov/core/value_codec.hpp"

namespace ov::rdf {
namespace {

using ov::core::ByteView;
using ov::core::Bytes;
using ov::types::Object;
using ov::types::Value;

Object map_or_empty(ByteView b) {
  auto m = ov::core::decode_map(b);
  return m ? std::move(*m) : Object{};
}

bool is_iri_id(std::string_view id) { return id.size() >= 2 && id.front() == '<' && id.back() == '>'; }

// One element source for the reading, so a graph and a view read alike.
struct Elements {
  std::function<void(const std::function<void(std::string_view, std::string_view, ByteView)>&)> edges;
  std::function<void(const std::function<void(std::string_view, ByteView)>&)> nodes;
};

ov::Result<RdfTerm> edge_object_term(std::string_view id) {
  if (is_iri_id(id)) {
    std::string inner(id.substr(1, id.size() - 2));
    auto ok = check_absolute_iri(inner);
    if (!ok) return ov::Error(fmt::format("bad obj iri {}: {}", inner, ok.message()));
    return RdfTerm::iri_unchecked(std::move(inner));
  }
  if (id.size() >= 2 && id.substr(0, 2) == "_:") {
    std::string label(id.substr(2));
    auto ok = check_blank_label(label);
    if (!ok) return ov::Error(fmt::format("bad obj bnode {}: {}", label, ok.message()));
    return RdfTerm::blank_unchecked(std::move(label));
  }
  return ov::Error(fmt::format("object node id is not a term: {}", id));
}

ov::Result<RdfDataset> read_dataset(const Elements& el, std::string_view graph_name, const QuadStore* quads) {
  RdfDataset out;
  std::optional<ov::Error> err;
  el.edges([&](std::string_view source, std::string_view target, ByteView blob) {
    if (err) return;
    auto type = edge_type_of(blob);
    if (!type) {
      err = ov::Error("edge missing type");
      return;
    }
    auto s = node_id_to_term(source);
    if (!s.ok()) {
      err = s.error();
      return;
    }
    auto pok = check_absolute_iri(*type);
    if (!pok) {
      err = ov::Error(fmt::format("bad pred {}: {}", *type, pok.message()));
      return;
    }
    auto o = edge_object_term(target);
    if (!o.ok()) {
      err = o.error();
      return;
    }
    out.push_back({std::move(s).value(), RdfTerm::iri_unchecked(std::move(*type)), std::move(o).value()});
  });
  if (err) return *err;
  el.nodes([&](std::string_view id, ByteView blob) {
    if (err) return;
    if (id.size() >= kNamedGraphPrefix.size() && id.substr(0, kNamedGraphPrefix.size()) == kNamedGraphPrefix) return;
    auto m = ov::core::decode_map(blob);
    if (!m) return;  // unreadable or not a map: no properties
    if (const auto* t = m->find("type") == m->end() ? nullptr : &m->find("type")->second;
        t && t->is_string() && t->as_string() == "NamedGraph")
      return;
    for (const auto& [key, value] : *m) {
      if (key == "type" || key == "graph_name") continue;
      auto lit = json_object_to_literal(value);
      if (!lit) continue;
      auto s = node_id_to_term(id);
      if (!s.ok()) {
        err = s.error();
        return;
      }
      auto pok = check_absolute_iri(key);
      if (!pok) {
        err = ov::Error(fmt::format("bad pred iri {}: {}", key, pok.message()));
        return;
      }
      out.push_back({std::move(s).value(), RdfTerm::iri_unchecked(key), std::move(*lit)});
    }
  });
  if (err) return *err;
  if (quads) {
    auto scanned = quads->scan_graph(graph_name);
    if (!scanned.ok()) return ov::Error(fmt::format("quad store scan: {}", scanned.message()));
    for (auto& q : *scanned) {
      auto lit = json_object_to_literal(q.value);
      if (!lit) continue;
      OV_ASSIGN_OR_RETURN(auto s, node_id_to_term(q.subject));
      auto pok = check_absolute_iri(q.predicate);
      if (!pok) return ov::Error(fmt::format("bad pred iri {}: {}", q.predicate, pok.message()));
      out.push_back({std::move(s), RdfTerm::iri_unchecked(std::move(q.predicate)), std::move(*lit)});
    }
  }
  return out;
}

ov::Status write_map_locked(ov::core::GraphWriteCtx& ctx, std::string id, const Object& m) {
  OV_ASSIGN_OR_RETURN(auto enc, ov::core::encode_value(Value(m)));
  return ov::core::add_node_locked(ctx, std::move(id), ov::core::make_buf(std::move(enc)));
}

Object read_map_locked(ov::core::GraphWriteCtx& ctx, std::string_view id) {
  auto m = ov::core::node_properties_map(ctx.node_properties, id);
  return m ? std::move(*m) : Object{};
}

ov::Status ensure_node_locked(ov::core::GraphWriteCtx& ctx, std::string_view id) {
  if (ctx.topology.index_of(id)) return {};
  return write_map_locked(ctx, std::string(id), Object{});
}

std::vector<ov::core::PropBuf> edge_bufs_locked(ov::core::GraphWriteCtx& ctx, std::string_view s, std::string_view t) {
  std::vector<ov::core::PropBuf> out;
  ctx.edge_properties.read(ov::core::EdgeKeyView{s, t}, [&](const ov::core::EdgePropList& l) { out = l; });
  return out;
}

ByteView view(const ov::core::PropBuf& b) {
  static const Bytes kEmpty;
  return ov::core::view_of(b ? *b : kEmpty);
}

// The text a stored property value is compared by when a literal is removed.
std::optional<std::string> value_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool() ? "true" : "false";
    case Value::Kind::UInt: return std::to_string(v.as_uint());
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float: return ov::codec::json_float_text(v.as_float(), true);
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Object:
      if (const auto* s = v.find("value"); s && s->is_string()) return s->as_string();
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<ProjectedObject> project_object_term(const RdfTerm& object) {
  if (object.is_literal()) return ProjectedObject(object);
  if (auto id = term_to_node_id(object)) return ProjectedObject(std::move(*id));
  return std::nullopt;
}

Object read_node_property_map(const ov::core::DoxalGraph& g, std::string_view id) {
  auto b = g.get_node_properties(id);
  return b ? map_or_empty(ov::core::view_of(*b)) : Object{};
}

ov::Status write_node_property_map(ov::core::DoxalGraph& g, std::string id, const Object& m) {
  OV_ASSIGN_OR_RETURN(auto enc, ov::core::encode_value(Value(m)));
  return g.add_node(std::move(id), std::move(enc));
}

std::optional<std::string> edge_type_of(ByteView blob) {
  auto m = ov::core::decode_map(blob);
  if (!m) return std::nullopt;
  auto it = m->find("type");
  if (it == m->end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

ov::Result<RdfDataset> graph_to_rdf_dataset(const ov::core::DoxalGraph& g, std::string_view graph_name,
                                            const QuadStore* quads) {
  Elements el;
  el.edges = [&](const auto& fn) {
    for (const auto& [s, t, b] : g.list_edges()) fn(s, t, ov::core::view_of(b));
  };
  el.nodes = [&](const auto& fn) {
    for (const auto& [id, b] : g.list_nodes()) fn(id, ov::core::view_of(b));
  };
  return read_dataset(el, graph_name, quads);
}

ov::Result<RdfDataset> graph_to_rdf_dataset(const ov::core::GraphView& v, std::string_view graph_name,
                                            const QuadStore* quads) {
  Elements el;
  el.edges = [&](const auto& fn) {
    for (const auto& [k, list] : v.edge_properties)
      for (const auto& b : list) fn(k.source, k.target, view(b));
  };
  el.nodes = [&](const auto& fn) {
    for (const auto& [id, b] : v.node_properties) fn(id, view(b));
  };
  return read_dataset(el, graph_name, quads);
}

ov::Result<bool> insert_triple_into_graph(ov::core::DoxalGraph& g, std::string_view subject,
                                          std::string_view predicate, const ProjectedObject& object) {
  auto w = g.lock_write();
  auto& ctx = w.ctx;
  OV_TRY(ensure_node_locked(ctx, subject));
  if (const auto* literal = std::get_if<RdfTerm>(&object)) {
    Value v = literal_to_json_object(*literal);
    Object m = read_map_locked(ctx, subject);
    auto it = m.find(predicate);
    if (it != m.end() && it->second == v) return false;
    m.insert_or_assign(std::string(predicate), std::move(v));
    OV_TRY(write_map_locked(ctx, std::string(subject), m));
    return true;
  }
  const std::string& target = std::get<std::string>(object);
  OV_TRY(ensure_node_locked(ctx, target));
  bool changed = false;
  if (predicate == vocab::kRdfType && is_iri_id(target)) {
    Object m = read_map_locked(ctx, subject);
    Value cls(target.substr(1, target.size() - 2));
    auto it = m.find("type");
    if (it == m.end() || !(it->second == cls)) {
      m.insert_or_assign("type", std::move(cls));
      OV_TRY(write_map_locked(ctx, std::string(subject), m));
      changed = true;
    }
  }
  for (const auto& b : edge_bufs_locked(ctx, subject, target)) {
    auto t = edge_type_of(view(b));
    if (t && *t == predicate) return changed;
  }
  ov::codec::Writer wr;
  wr.write_map_header(1);
  wr.write_str("type");
  wr.write_str(predicate);
  if (!wr.status().ok()) return ov::Error(fmt::format("encode edge: {}", wr.status().message()));
  OV_TRY(ov::core::add_edge_locked(ctx, std::string(subject), target, ov::core::make_buf(wr.take())));
  return true;
}

bool remove_triple_from_graph(ov::core::DoxalGraph& g, std::string_view subject, std::string_view predicate,
                              const ProjectedObject& object) {
  auto w = g.lock_write();
  auto& ctx = w.ctx;
  if (const auto* literal = std::get_if<RdfTerm>(&object)) {
    Object m = read_map_locked(ctx, subject);
    auto it = m.find(predicate);
    if (it == m.end()) return false;
    auto text = value_text(it->second);
    if (!text || *text != literal->text()) return false;
    m.erase(it);
    return write_map_locked(ctx, std::string(subject), m).ok();
  }
  const std::string& target = std::get<std::string>(object);
  bool removed = false;
  auto bufs = edge_bufs_locked(ctx, subject, target);
  std::vector<ov::core::PropBuf> keep;
  for (auto& b : bufs) {
    auto t = edge_type_of(view(b));
    if (!removed && t && *t == predicate) {
      removed = true;
      continue;
    }
    keep.push_back(b);
  }
  if (removed) {
    ov::core::remove_edge_locked(ctx, subject, target);
    for (auto& b : keep) (void)ov::core::add_edge_locked(ctx, std::string(subject), target, std::move(b));
  }
  if (predicate == vocab::kRdfType && is_iri_id(target)) {
    Object m = read_map_locked(ctx, subject);
    auto it = m.find("type");
    if (it != m.end() && it->second.is_string() &&
        it->second.as_string() == std::string_view(target).substr(1, target.size() - 2)) {
      m.erase(it);
      if (write_map_locked(ctx, std::string(subject), m).ok()) removed = true;
    }
  }
  return removed;
}

ov::Result<std::uint64_t> add_triples_to_graph(ov::core::DoxalGraph& g, const std::vector<RdfTriple>& triples) {
  std::uint64_t count = 0;
  for (const auto& t : triples) {
    auto s = term_to_node_id(t.subject);
    auto o = project_object_term(t.object);
    if (!s || !o) continue;
    OV_ASSIGN_OR_RETURN(bool changed, insert_triple_into_graph(g, *s, t.predicate.text(), *o));
    if (changed) ++count;
  }
  return count;
}

std::uint64_t remove_triples_from_graph(ov::core::DoxalGraph& g, const std::vector<RdfTriple>& triples) {
  std::uint64_t count = 0;
  for (const auto& t : triples) {
    auto s = term_to_node_id(t.subject);
    auto o = project_object_term(t.object);
    if (!s || !o) continue;
    if (remove_triple_from_graph(g, *s, t.predicate.text(), *o)) ++count;
  }
  return count;
}

ov::Status register_named_graph_node(ov::core::DoxalGraph& g, std::string_view graph_name) {
  Object m;
  m.emplace("graph_name", Value(std::string(graph_name)));
  m.emplace("type", Value("NamedGraph"));
  return write_node_property_map(g, std::string(kNamedGraphPrefix) + std::string(graph_name), m);
}

ov::Result<UpdateSnapshot> project_graphs_for_update(
    const std::function<GraphHandle(const std::optional<std::string>&)>& graph_for,
    const std::function<std::vector<std::pair<std::string, GraphHandle>>()>& named_graphs) {
  UpdateSnapshot snap;
  if (auto g = graph_for(std::nullopt)) {
    OV_ASSIGN_OR_RETURN(auto ds, graph_to_rdf_dataset(*g, ""));
    snap.emplace(std::nullopt, std::move(ds));
  }
  for (auto& [name, g] : named_graphs()) {
    if (!g) continue;
    OV_ASSIGN_OR_RETURN(auto ds, graph_to_rdf_dataset(*g, name));
    snap.insert_or_assign(std::optional<std::string>(name), std::move(ds));
  }
  return snap;
}

}  // namespace ov::rdf
