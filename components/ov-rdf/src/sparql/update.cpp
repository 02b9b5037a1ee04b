#include "ov/rdf/sparql/update.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "ov/core/graph_view.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/sparql/parser.hpp"

namespace ov::rdf::sparql {

// ---------------------------------------------------------------- stores

GraphHandle MemoryRdfStore::graph_for(const GraphNameOpt& name) {
  std::lock_guard g(mu_);
  auto& slot = graphs_[name.value_or("")];
  if (!slot) slot = ov::core::DoxalGraph::create();
  return slot;
}
std::vector<std::pair<std::string, GraphHandle>> MemoryRdfStore::list_named_graphs() {
  std::lock_guard g(mu_);
  std::vector<std::pair<std::string, GraphHandle>> out;
  for (const auto& [n, h] : graphs_)
    if (!n.empty()) out.emplace_back(n, h);
  return out;
}
ov::Status MemoryRdfStore::clear_rdf_graph(const GraphNameOpt& name) {
  std::lock_guard g(mu_);
  auto it = graphs_.find(name.value_or(""));
  if (it != graphs_.end()) ov::core::clear_graph(*it->second);
  return {};
}
ov::Status MemoryRdfStore::drop_rdf_graph(const GraphNameOpt& name) {
  std::lock_guard g(mu_);
  graphs_.erase(name.value_or(""));
  return {};
}
ov::Status MemoryRdfStore::create_rdf_graph(const std::string& name) {
  (void)graph_for(name);
  return {};
}

GraphHandle EndpointRdfStore::graph_for(const GraphNameOpt& name) {
  auto it = graphs_.find(name.value_or(""));
  return it == graphs_.end() ? nullptr : it->second;
}
std::vector<std::pair<std::string, GraphHandle>> EndpointRdfStore::list_named_graphs() {
  std::vector<std::pair<std::string, GraphHandle>> out;
  for (const auto& [n, h] : graphs_)
    if (!n.empty()) out.emplace_back(n, h);
  return out;
}
ov::Status EndpointRdfStore::clear_rdf_graph(const GraphNameOpt& name) {
  if (auto g = graph_for(name)) ov::core::clear_graph(*g);
  return {};
}
ov::Status EndpointRdfStore::drop_rdf_graph(const GraphNameOpt& name) { return clear_rdf_graph(name); }
ov::Status EndpointRdfStore::create_rdf_graph(const std::string& name) {
  if (graphs_.count(name)) return {};
  return ov::Error(fmt::format("CREATE GRAPH <{}>: store could not create it", name));
}

ov::Status SingleGraphRdfStore::clear_rdf_graph(const GraphNameOpt&) {
  ov::core::clear_graph(*g_);
  return {};
}
ov::Status SingleGraphRdfStore::drop_rdf_graph(const GraphNameOpt& n) { return clear_rdf_graph(n); }

// ----------------------------------------------------------------- apply
namespace {

std::string strip_brackets(const std::string& t) {
  if (t.size() > 1 && t.front() == '<' && t.back() == '>') return t.substr(1, t.size() - 2);
  return t;
}

std::optional<std::string> data_subject(const TermPattern& t) {
  if (t.kind == TermPattern::Kind::Iri) return "<" + t.text + ">";
  if (t.kind == TermPattern::Kind::Blank) return "_:" + t.text;
  return std::nullopt;
}
std::optional<ProjectedObject> data_object(const TermPattern& t) {
  if (t.kind == TermPattern::Kind::Iri) return ProjectedObject("<" + t.text + ">");
  if (t.kind == TermPattern::Kind::Blank) return ProjectedObject("_:" + t.text);
  if (t.kind == TermPattern::Kind::Literal && t.literal) return ProjectedObject(*t.literal);
  return std::nullopt;
}
GraphNameOpt data_graph(const QuadPattern& q) {
  if (q.graph && q.graph->kind == TermPattern::Kind::Iri) return q.graph->text;
  return std::nullopt;
}

struct Resolved {
  GraphNameOpt graph;
  std::string subject, predicate;
  ProjectedObject object;
};

const SolutionValue* bound(const SolutionMapping& s, const std::string& v) {
  auto it = s.find(v);
  return it == s.end() ? nullptr : &it->second;
}

std::optional<Resolved> resolve(const QuadPattern& q, const SolutionMapping& s, bool inserting) {
  Resolved r;
  if (q.graph) {
    if (q.graph->kind == TermPattern::Kind::Iri) {
      r.graph = q.graph->text;
    } else if (q.graph->kind == TermPattern::Kind::Variable) {
      const auto* v = bound(s, q.graph->text);
      if (!v) return std::nullopt;
      r.graph = strip_brackets(v->text);
    } else {
      return std::nullopt;
    }
  }
  switch (q.subject.kind) {
    case TermPattern::Kind::Iri: r.subject = "<" + q.subject.text + ">"; break;
    case TermPattern::Kind::Variable: {
      const auto* v = bound(s, q.subject.text);
      if (!v || v->kind != ValueKind::Term) return std::nullopt;
      r.subject = v->text;
      break;
    }
    case TermPattern::Kind::Blank:
      if (!inserting) return std::nullopt;
      r.subject = "_:" + q.subject.text;
      break;
    default: return std::nullopt;
  }
  if (q.predicate.kind == TermPattern::Kind::Iri) {
    r.predicate = q.predicate.text;
  } else {
    const auto* v = bound(s, q.predicate.text);
    if (!v) return std::nullopt;
    r.predicate = strip_brackets(v->text);
  }
  switch (q.object.kind) {
    case TermPattern::Kind::Iri: r.object = "<" + q.object.text + ">"; break;
    case TermPattern::Kind::Literal: r.object = *q.object.literal; break;
    case TermPattern::Kind::Variable: {
      const auto* v = bound(s, q.object.text);
      if (!v) return std::nullopt;
      if (v->kind == ValueKind::Term) r.object = v->text;
      else r.object = RdfTerm::simple_literal(v->text);
      break;
    }
    case TermPattern::Kind::Blank:
      if (!inserting) return std::nullopt;
      r.object = "_:" + q.object.text;
      break;
    default: return std::nullopt;
  }
  return r;
}

// ADD, COPY and MOVE: copy the projected triples of one graph into another.
std::optional<std::pair<GraphNameOpt, GraphNameOpt>> copy_shape(const UpdateOperation& op) {
  if (!op.delete_template.empty() || op.insert_template.size() != 1) return std::nullopt;
  const QuadPattern& q = op.insert_template[0];
  if (!q.subject.is_var() || !q.predicate.is_var() || !q.object.is_var()) return std::nullopt;
  if (q.graph && q.graph->kind != TermPattern::Kind::Iri) return std::nullopt;
  const GraphPattern* w = &op.where;
  GraphNameOpt source;
  if (w->kind == GraphPattern::Kind::Graph) {
    if (w->name.kind != TermPattern::Kind::Iri) return std::nullopt;
    source = w->name.text;
    w = &w->operands[0];
  }
  if (w->kind != GraphPattern::Kind::Bgp || w->triples.size() != 1) return std::nullopt;
  const TriplePattern& t = w->triples[0];
  if (!t.subject.is_var() || !t.predicate.is_var() || !t.object.is_var()) return std::nullopt;
  if (t.subject.text != q.subject.text || t.predicate.text != q.predicate.text || t.object.text != q.object.text)
    return std::nullopt;
  return std::make_pair(source, q.graph ? GraphNameOpt(q.graph->text) : std::nullopt);
}

ov::Status on_target(RdfUpdateStore& store, const UpdateOperation& op, UpdateCounts&) {
  auto run = [&](const GraphNameOpt& name) {
    return op.kind == UpdateOperation::Kind::Clear ? store.clear_rdf_graph(name) : store.drop_rdf_graph(name);
  };
  switch (op.target.kind) {
    case GraphTarget::Kind::Iri:
    case GraphTarget::Kind::Default: {
      auto r = run(op.target.kind == GraphTarget::Kind::Iri ? GraphNameOpt(op.target.iri) : std::nullopt);
      if (!r.ok() && !op.silent) return r;
      return {};
    }
    case GraphTarget::Kind::All:
      OV_TRY(run(std::nullopt));
      [[fallthrough]];
    case GraphTarget::Kind::Named:
      for (const auto& [name, g] : store.list_named_graphs()) OV_TRY(run(name));
      return {};
  }
  return {};
}

ov::Status run_operation(const UpdateOperation& op, RdfUpdateStore& store, const SparqlNamingOptions& naming,
                         UpdateCounts& counts) {
  using K = UpdateOperation::Kind;
  switch (op.kind) {
    case K::InsertData:
      for (const auto& q : op.data) {
        auto g = store.graph_for(data_graph(q));
        auto s = data_subject(q.subject);
        auto o = data_object(q.object);
        if (!g || !s || !o) continue;
        OV_ASSIGN_OR_RETURN(bool changed, insert_triple_into_graph(*g, *s, q.predicate.text, *o));
        if (changed) ++counts.inserted;
      }
      return {};
    case K::DeleteData:
      for (const auto& q : op.data) {
        auto g = store.graph_for(data_graph(q));
        auto s = data_subject(q.subject);
        auto o = data_object(q.object);
        if (!g || !s || !o) continue;
        if (remove_triple_from_graph(*g, *s, q.predicate.text, *o)) ++counts.deleted;
      }
      return {};
    case K::Load:
      if (op.silent) return {};
      return ov::Error(fmt::format(
          "LOAD <{}>: remote-URL load is not supported from the engine write path (use AddTriples / source_sync); add "
          "SILENT to ignore",
          op.iri));
    case K::Clear:
    case K::Drop: return on_target(store, op, counts);
    case K::Create: {
      auto r = store.create_rdf_graph(op.iri);
      if (!r.ok() && !op.silent) return r;
      return {};
    }
    case K::DeleteInsert: {
      if (auto shape = copy_shape(op)) {
        auto source = store.graph_for(shape->first);
        auto target = store.graph_for(shape->second);
        if (!source || !target) return {};
        OV_ASSIGN_OR_RETURN(auto ds, graph_to_rdf_dataset(*source, shape->first.value_or("")));
        OV_ASSIGN_OR_RETURN(auto n, add_triples_to_graph(*target, ds));
        counts.inserted += n;
        return {};
      }
      auto def = store.graph_for(std::nullopt);
      if (!def) return ov::Error("DELETE/INSERT WHERE: no default graph");
      // Views are copies: the writes below do not change what WHERE saw.
      ov::core::GraphView def_view = ov::core::build_graph_view(*def);
      auto named_graphs = store.list_named_graphs();
      std::vector<ov::core::GraphView> views;
      views.reserve(named_graphs.size());
      for (const auto& [name, g] : named_graphs) views.push_back(ov::core::build_graph_view(*g));
      std::vector<NamedGraph> named;
      for (std::size_t i = 0; i < named_graphs.size(); ++i) named.push_back({named_graphs[i].first, &views[i]});
      SparqlEvaluator ev;
      ev.named_graphs = &named;
      ev.graph = &def_view;
      ev.naming = &naming;
      OV_ASSIGN_OR_RETURN(auto sols, evaluate_graph_pattern(ev, op.where));
      for (const auto& s : sols)
        for (const auto& q : op.delete_template) {
          auto r = resolve(q, s, false);
          if (!r) continue;
          auto g = store.graph_for(r->graph);
          if (g && remove_triple_from_graph(*g, r->subject, r->predicate, r->object)) ++counts.deleted;
        }
      for (const auto& s : sols)
        for (const auto& q : op.insert_template) {
          auto r = resolve(q, s, true);
          if (!r) continue;
          auto g = store.graph_for(r->graph);
          if (!g) continue;
          OV_ASSIGN_OR_RETURN(bool changed, insert_triple_into_graph(*g, r->subject, r->predicate, r->object));
          if (changed) ++counts.inserted;
        }
      return {};
    }
  }
  return {};
}

ov::Result<UpdateSnapshot> snapshot(RdfUpdateStore& store) {
  return project_graphs_for_update([&](const std::optional<std::string>& n) { return store.graph_for(n); },
                                   [&] { return store.list_named_graphs(); });
}

std::vector<RdfTriple> minus(const std::vector<RdfTriple>& a, const std::vector<RdfTriple>& b) {
  std::unordered_set<std::string> in_b;
  for (const auto& t : b) in_b.insert(triple_text(t));
  std::vector<RdfTriple> out;
  for (const auto& t : a)
    if (!in_b.count(triple_text(t))) out.push_back(t);
  return out;
}

}  // namespace

UpdateResult apply_update(const Update& u, RdfUpdateStore& store, const SparqlNamingOptions& naming) {
  UpdateCounts counts;
  for (const auto& op : u.operations) {
    ++counts.operations;
    auto r = run_operation(op, store, naming, counts);
    if (!r.ok()) return UpdateFailure{r.message(), counts};
  }
  return counts;
}

GuardedUpdateResult apply_update_guarded(const Update& u, RdfUpdateStore& store, const SparqlNamingOptions& naming,
                                         RdfUpdateGuard& guard) {
  auto failed = [](UpdateFailure f) { return GuardedUpdateResult(GuardedUpdateError{std::move(f)}); };
  auto plain = [&](UpdateResult r) -> GuardedUpdateResult {
    if (auto* c = std::get_if<UpdateCounts>(&r)) return *c;
    return failed(std::get<UpdateFailure>(std::move(r)));
  };
  if (!guard.is_active()) return plain(apply_update(u, store, naming));
  auto before = snapshot(store);
  if (!before.ok()) return failed({before.message(), {}});
  MemoryRdfStore scratch;
  for (const auto& [name, triples] : *before) {
    auto g = scratch.graph_for(name);
    auto w = add_triples_to_graph(*g, triples);
    if (!w.ok()) return failed({w.message(), {}});
  }
  auto trial = apply_update(u, scratch, naming);
  if (auto* f = std::get_if<UpdateFailure>(&trial)) return failed({f->message, {}});
  auto after = snapshot(scratch);
  if (!after.ok()) return failed({after.message(), {}});
  std::unordered_set<std::optional<std::string>> names;
  for (const auto& [n, t] : *before) names.insert(n);
  for (const auto& [n, t] : *after) names.insert(n);
  static const std::vector<RdfTriple> kNone;
  for (const auto& n : names) {
    auto b = before->find(n);
    auto a = after->find(n);
    const auto& bt = b == before->end() ? kNone : b->second;
    const auto& at = a == after->end() ? kNone : a->second;
    auto added = minus(at, bt);
    auto removed = minus(bt, at);
    if (added.empty() && removed.empty()) continue;
    if (auto rejection = guard.check_change(n, bt, added, removed))
      return GuardedUpdateResult(GuardedUpdateError{std::move(*rejection)});
  }
  return plain(apply_update(u, store, naming));
}

ov::Result<std::vector<Quad>> parse_sparql_update(std::string_view text) {
  auto u = parse_update(text);
  if (!u.ok()) return ov::Error(fmt::format("sparql update parse: {}", u.message()));
  std::vector<Quad> out;
  auto term = [](const TermPattern& t) -> std::optional<RdfTerm> {
    switch (t.kind) {
      case TermPattern::Kind::Iri: return RdfTerm::iri_unchecked(t.text);
      case TermPattern::Kind::Blank: return RdfTerm::blank_unchecked(t.text);
      case TermPattern::Kind::Literal: return t.literal;
      default: return std::nullopt;
    }
  };
  for (const auto& op : u->operations) {
    if (op.kind != UpdateOperation::Kind::InsertData) continue;
    for (const auto& q : op.data) {
      auto s = term(q.subject), p = term(q.predicate), o = term(q.object);
      if (!s || !p || !o) continue;
      Quad quad{{std::move(*s), std::move(*p), std::move(*o)}, {}};
      if (auto g = data_graph(q)) quad.graph.term = RdfTerm::iri_unchecked(*g);
      out.push_back(std::move(quad));
    }
  }
  return out;
}

UpdateResult apply_sparql_update(std::string_view text, RdfUpdateStore& store, const SparqlNamingOptions& naming) {
  auto u = parse_update(text);
  if (!u.ok()) return UpdateFailure{fmt::format("sparql update parse: {}", u.message()), {}};
  return apply_update(*u, store, naming);
}

GuardedUpdateResult apply_sparql_update_guarded(std::string_view text, RdfUpdateStore& store,
                                                const SparqlNamingOptions& naming, RdfUpdateGuard& guard) {
  auto u = parse_update(text);
  if (!u.ok()) return GuardedUpdateError{UpdateFailure{fmt::format("sparql update parse: {}", u.message()), {}}};
  return apply_update_guarded(*u, store, naming, guard);
}

std::vector<std::string> update_graph_iris(const Update& u) {
  std::unordered_set<std::string> set;
  auto quad = [&](const QuadPattern& q) {
    if (q.graph && q.graph->kind == TermPattern::Kind::Iri) set.insert(q.graph->text);
  };
  for (const auto& op : u.operations) {
    for (const auto& q : op.data) quad(q);
    for (const auto& q : op.delete_template) quad(q);
    for (const auto& q : op.insert_template) quad(q);
    if (op.kind == UpdateOperation::Kind::Load && op.into) set.insert(*op.into);
    if ((op.kind == UpdateOperation::Kind::Clear || op.kind == UpdateOperation::Kind::Drop) &&
        op.target.kind == GraphTarget::Kind::Iri)
      set.insert(op.target.iri);
    if (op.kind == UpdateOperation::Kind::Create) set.insert(op.iri);
  }
  return {set.begin(), set.end()};
}

}  // namespace ov::rdf::sparql
