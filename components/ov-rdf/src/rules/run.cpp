// A rule run over one graph view and an optional ontology text.
#include <fmt/format.h>

#include "ov/rdf/formats.hpp"
#include "ov/rdf/owl/reasoning.hpp"
#include "ov/rdf/rules/rules.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf::rules {

namespace {

bool schema_predicate(const std::string& p) {
  static const std::set<std::string> schema = [] {
    std::set<std::string> s;
    for (const char* l : {"unionOf", "intersectionOf", "someValuesFrom", "allValuesFrom", "hasValue", "onProperty",
                          "inverseOf", "equivalentClass", "equivalentProperty", "propertyChainAxiom", "disjointWith"})
      s.insert(fmt::format("{}{}", owl::vocab::kOwl, l));
    for (const char* l : {"subClassOf", "subPropertyOf", "domain", "range"})
      s.insert(fmt::format("{}{}", owl::vocab::kRdfs, l));
    s.insert(std::string(ov::rdf::vocab::kRdfFirst));
    s.insert(std::string(ov::rdf::vocab::kRdfRest));
    s.insert(std::string(owl::CONFIDENCE_ANNOTATION));
    return s;
  }();
  return schema.count(p) > 0;
}

bool schema_class(std::string_view type) {
  while (!type.empty() && type.front() == '<') type.remove_prefix(1);
  while (!type.empty() && type.back() == '>') type.remove_suffix(1);
  if (!type.starts_with(owl::vocab::kOwl)) return false;
  std::string_view local = type.substr(owl::vocab::kOwl.size());
  for (std::string_view l : {"Class", "Ontology", "Restriction", "ObjectProperty", "DatatypeProperty",
                             "AnnotationProperty", "NamedIndividual", "SymmetricProperty", "TransitiveProperty",
                             "FunctionalProperty", "InverseFunctionalProperty"})
    if (local == l) return true;
  return false;
}

std::string normalized_query_predicate(const std::string& q) {
  if (!q.empty() && (q.front() == '<' || q.front() == '"')) return q;
  if (q.size() >= 4 && q.starts_with("http")) return "<" + q + ">";
  return q;
}

}  // namespace

std::vector<RuleFact> triples_to_rule_facts(const std::vector<RdfTriple>& triples) {
  std::vector<RuleFact> out;
  for (const auto& t : triples) {
    const std::string& p = t.predicate.text();
    if (schema_predicate(p)) continue;
    std::string s = owl::term_text(t.subject), o = owl::term_text(t.object);
    if (p == ov::rdf::vocab::kRdfType) {
      if (schema_class(o)) continue;
      out.push_back({o, {s}, 1.0});
      continue;
    }
    out.push_back({"<" + p + ">", {s, o}, 1.0});
  }
  return out;
}

ov::Result<RunRulesResult> run_rules(const ov::core::GraphView& v, const RunRulesParams& p, const RuleLimits& limits) {
  auto triples = owl::collect_graph_triples(v);
  if (!ov::util::trim_unicode_ws(p.ontology_ttl).empty()) {
    auto parsed = parse_turtle(p.ontology_ttl);
    if (!parsed.ok()) return ov::Error(fmt::format("turtle parse error: {}", parsed.message()));
    triples.insert(triples.end(), parsed->begin(), parsed->end());
  }
  auto ontology = owl::normalize_owl_axioms(triples);
  RuleList rules;
  for (const auto& text : p.rules) OV_TRY(add_rule(rules, text));
  RunRulesResult out;
  out.registered_rules = rule_names(rules);
  OV_ASSIGN_OR_RETURN(auto chained, run_forward_chaining(ontology, triples_to_rule_facts(triples), rules, limits));

  std::optional<std::string> query;
  if (p.query_predicate) query = normalized_query_predicate(*p.query_predicate);
  std::set<FactKey> derived;
  for (const auto& f : chained.derived) derived.emplace(f.predicate, f.args);
  for (const auto& f : p.derived_only ? chained.derived : chained.facts) {
    if (!(f.confidence >= p.min_confidence)) continue;
    if (query && f.predicate != *query) continue;
    out.facts.push_back({f.predicate, f.args, f.confidence, derived.count(FactKey{f.predicate, f.args}) > 0});
  }
  out.same_as = std::move(chained.same_as);
  out.conflicts = std::move(chained.conflicts);
  out.consistent = chained.consistent;
  return out;
}

}  // namespace ov::rdf::rules
