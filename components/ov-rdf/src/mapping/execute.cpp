// Mapping execution over row sources and SPARQL over the mapped triples.
#include <fmt/format.h>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/rdf/mapping/mapping.hpp"
#include "ov/rdf/sparql/parser.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf::mapping {

using ov::types::Object;
using ov::types::Value;

// ------------------------------------------------------------ footprint

namespace {

void expression_patterns(const sparql::Expr& e, PredicateFootprint& out) {
  if (e.pattern) query_predicate_footprint(*e.pattern, out);
  for (const auto& a : e.args) expression_patterns(a, out);
}

}  // namespace

void query_predicate_footprint(const sparql::GraphPattern& p, PredicateFootprint& out) {
  using K = sparql::GraphPattern::Kind;
  switch (p.kind) {
    case K::Bgp:
      for (const auto& t : p.triples) {
        if (t.predicate.is_var()) out.any_predicate = true;
        else if (t.predicate.kind == sparql::TermPattern::Kind::Iri) out.predicates.insert(t.predicate.text);
      }
      break;
    case K::Path:
      // A plain IRI step is a triple pattern; any other path cannot be listed.
      if (p.path.kind == sparql::PropertyPath::Kind::Iri) out.predicates.insert(p.path.iri);
      else out.any_predicate = true;
      break;
    case K::Values: break;
    default: break;
  }
  for (const auto& o : p.operands) query_predicate_footprint(o, out);
  if (p.expr) expression_patterns(*p.expr, out);
  for (const auto& c : p.order) expression_patterns(c.expr, out);
  for (const auto& [name, agg] : p.aggregates)
    if (agg.expr) expression_patterns(*agg.expr, out);
}

// ------------------------------------------------------------ templates and rows

ov::Result<std::vector<Row>> MemoryRowSource::rows(const std::set<std::string>& needed) const {
  if (needed.empty()) return rows_;
  std::vector<Row> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) {
    Row kept;
    for (const auto& [k, v] : r)
      if (needed.count(k)) kept.emplace(k, v);
    out.push_back(std::move(kept));
  }
  return out;
}

std::optional<std::string> expand_template(std::string_view t, const Row& row) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '{') {
      if (i + 1 < t.size() && t[i + 1] == '{') {
        out.push_back('{');
        i += 2;
        continue;
      }
      auto close = t.find('}', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      auto it = row.find(std::string(t.substr(i + 1, close - i - 1)));
      if (it == row.end() || it->second.empty()) return std::nullopt;
      out += it->second;
      i = close + 1;
      continue;
    }
    if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
      out.push_back('}');
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

void template_columns(std::string_view t, std::set<std::string>& out) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '{') {
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '{') {
      i += 2;
      continue;
    }
    auto close = t.find('}', i + 1);
    if (close == std::string_view::npos) return;
    if (close > i + 1) out.emplace(t.substr(i + 1, close - i - 1));
    i = close + 1;
  }
}

// ------------------------------------------------------------ execution

namespace {

std::optional<RdfTerm> iri(std::string_view text) {
  auto t = RdfTerm::iri(std::string(text));
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

std::optional<std::string> cell(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<RdfTerm> typed(std::string value, const std::string& datatype) {
  auto t = RdfTerm::typed_literal(std::move(value), datatype);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

struct ObjectTerm {
  const Row& row;
  std::optional<RdfTerm> operator()(const ColumnLiteral& m) const {
    auto c = cell(row, m.column);
    if (!c) return std::nullopt;
    return RdfTerm::simple_literal(std::move(*c));
  }
  std::optional<RdfTerm> operator()(const ColumnDatatype& m) const {
    auto c = cell(row, m.column);
    if (!c) return std::nullopt;
    return typed(std::move(*c), m.datatype);
  }
  std::optional<RdfTerm> operator()(const ColumnLanguage& m) const {
    auto c = cell(row, m.column);
    if (!c) return std::nullopt;
    std::string tag = m.language;
    for (char& ch : tag)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return RdfTerm::lang_literal(std::move(*c), tag);
  }
  std::optional<RdfTerm> operator()(const Template& m) const {
    auto text = expand_template(m.template_text, row);
    if (!text) return std::nullopt;
    return iri(*text);
  }
  std::optional<RdfTerm> operator()(const ConstantIri& m) const { return iri(m.iri); }
  std::optional<RdfTerm> operator()(const ConstantLiteral& m) const { return RdfTerm::simple_literal(m.value); }
  std::optional<RdfTerm> operator()(const ConstantTyped& m) const { return typed(m.value, m.datatype); }
};

void object_columns(const ObjectMap& o, std::set<std::string>& out) {
  if (const auto* c = std::get_if<ColumnLiteral>(&o)) out.insert(c->column);
  else if (const auto* d = std::get_if<ColumnDatatype>(&o)) out.insert(d->column);
  else if (const auto* l = std::get_if<ColumnLanguage>(&o)) out.insert(l->column);
  else if (const auto* t = std::get_if<Template>(&o)) template_columns(t->template_text, out);
}

std::string registered_names(const RowSources& sources) {
  std::string out = "[";
  for (const auto& [name, src] : sources) out += (out.size() > 1 ? ", " : "") + ov::util::debug_quote(name);
  return out + "]";
}

}  // namespace

ov::Result<std::vector<RdfTriple>> execute_mapping(const Mapping& m, const RowSources& sources,
                                                   const std::optional<std::set<std::string>>& predicates) {
  const std::string rdf_type(ov::rdf::vocab::kRdfType);
  const RdfTerm type_term = RdfTerm::iri_unchecked(rdf_type);
  std::vector<RdfTriple> out;
  for (const auto& tm : m) {
    std::vector<const PredicateObjectMap*> kept;
    for (const auto& pom : tm.predicate_object_maps)
      if (!predicates || predicates->count(pom.predicate)) kept.push_back(&pom);
    bool typed_map = tm.class_iri && (!predicates || predicates->count(rdf_type));
    if (kept.empty() && !typed_map) continue;

    std::set<std::string> needed;
    template_columns(tm.subject, needed);
    for (const auto* pom : kept) object_columns(pom->object, needed);

    auto src = sources.find(tm.source);
    if (src == sources.end())
      return ov::Error(fmt::format("obda: no foreign source registered under name '{}' (registered: {}) "
                                   "(CONCEPT:OV-KG.ontology.foreign-source-seam)",
                                   tm.source, registered_names(sources)));
    OV_ASSIGN_OR_RETURN(auto rows, src->second->rows(needed));
    std::optional<RdfTerm> class_term = typed_map ? iri(*tm.class_iri) : std::nullopt;
    std::vector<std::optional<RdfTerm>> predicate_terms;
    for (const auto* pom : kept) predicate_terms.push_back(iri(pom->predicate));
    for (const auto& row : rows) {
      auto subject_text = expand_template(tm.subject, row);
      if (!subject_text) continue;
      auto subject = iri(*subject_text);
      if (!subject) continue;
      if (class_term) out.push_back({*subject, type_term, *class_term});
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!predicate_terms[i]) continue;
        auto object = std::visit(ObjectTerm{row}, kept[i]->object);
        if (object) out.push_back({*subject, *predicate_terms[i], std::move(*object)});
      }
    }
  }
  return out;
}

// ------------------------------------------------------------ virtual SPARQL

ov::Result<sparql::SparqlOutcome> run_virtual_sparql(const Mapping& m, const RowSources& sources,
                                                     std::string_view query, const sparql::SparqlNamingOptions& naming) {
  auto parsed = sparql::parse_query(query);
  if (!parsed.ok()) return ov::Error(fmt::format("sparql parse: {}", parsed.message()));
  PredicateFootprint footprint;
  query_predicate_footprint(parsed->pattern, footprint);
  std::optional<std::set<std::string>> wanted;
  if (!footprint.any_predicate) wanted = footprint.predicates;
  OV_ASSIGN_OR_RETURN(auto triples, execute_mapping(m, sources, wanted));

  std::unordered_map<std::string, Object> nodes;
  struct Edge {
    std::string source, predicate, target;
  };
  std::vector<Edge> edges;
  const std::string rdf_type(ov::rdf::vocab::kRdfType);
  for (const auto& t : triples) {
    std::string s = *term_to_node_id(t.subject);
    if (t.object.is_literal()) {
      nodes[s].try_emplace(t.predicate.text(), literal_to_json_object(t.object));
      continue;
    }
    auto o = term_to_node_id(t.object);
    if (!o) continue;
    auto& props = nodes[s];
    nodes.try_emplace(*o);
    if (t.predicate.text() == rdf_type && t.object.is_iri()) props.try_emplace("type", Value(t.object.text()));
    edges.push_back({s, t.predicate.text(), *o});
  }

  auto g = ov::core::DoxalGraph::create();
  {
    auto w = g->lock_write();
    for (auto& [id, props] : nodes) {
      auto bytes = ov::core::encode_value(Value(std::move(props)));
      if (!bytes.ok()) return ov::Error(fmt::format("encode node {}: {}", id, bytes.message()));
      OV_TRY(ov::core::add_node_locked(w.ctx, id, ov::core::make_buf(std::move(bytes).value())));
    }
    for (const auto& e : edges) {
      auto bytes = ov::core::encode_value(Value(Object{{"type", Value(e.predicate)}}));
      if (!bytes.ok()) return ov::Error(fmt::format("encode edge: {}", bytes.message()));
      OV_TRY(ov::core::add_edge_locked(w.ctx, e.source, e.target, ov::core::make_buf(std::move(bytes).value())));
    }
  }
  auto view = ov::core::build_graph_view(*g);
  return sparql::run_sparql_query(view, query, naming);
}

sparql::SparqlTable virtual_answer_table(const sparql::SparqlOutcome& outcome) {
  if (const auto* ask = std::get_if<sparql::AskAnswer>(&outcome))
    return {{"_ask"}, {{std::optional<std::string>(ask->value ? "true" : "false")}}};
  if (const auto* sel = std::get_if<sparql::SelectAnswer>(&outcome))
    return sparql::solutions_to_table(sel->vars, sel->solutions);
  return {};
}

}  // namespace ov::rdf::mapping
