// Graph triples, decayed type assertions, the reasoning run, the plan stage
// and subsumption explanations.
#include "ov/rdf/owl/reasoning.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "ov/core/value_codec.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf::owl {

using ov::types::Value;

// ------------------------------------------------------------ graph triples

namespace {

bool bracketed(std::string_view t) { return t.size() >= 2 && t.front() == '<' && t.back() == '>'; }

std::optional<RdfTerm> iri_term(std::string_view text) {
  auto t = RdfTerm::iri(std::string(text));
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}
std::optional<RdfTerm> blank_term(std::string_view label) {
  auto t = RdfTerm::blank(std::string(label));
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

// The `type` text of a properties blob, with the decoded value.
std::optional<Value> decoded(const ov::core::PropBuf& buf) {
  if (!buf) return std::nullopt;
  return ov::core::decode_value(ov::core::view_of(*buf));
}
const std::string* type_text(const std::optional<Value>& v) {
  if (!v || !v->is_object()) return nullptr;
  const Value* t = v->find("type");
  if (!t || !t->is_string()) return nullptr;
  return &t->as_string();
}

}  // namespace

std::optional<RdfTerm> subject_from_node_id(std::string_view id) {
  if (bracketed(id)) return iri_term(id.substr(1, id.size() - 2));
  if (id.starts_with("_:")) return blank_term(id.substr(2));
  return std::nullopt;
}

std::optional<RdfTerm> term_from_node_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (bracketed(text)) return iri_term(text.substr(1, text.size() - 2));
  if (text.starts_with("_:")) return blank_term(text.substr(2));
  return iri_term(text);
}

std::vector<RdfTriple> collect_graph_triples(const ov::core::GraphView& v) {
  std::vector<RdfTriple> out;
  for (const auto& [key, blobs] : v.edge_properties)
    for (const auto& blob : blobs) {
      auto value = decoded(blob);
      const std::string* type = type_text(value);
      if (!type) continue;
      auto s = subject_from_node_id(key.source);
      auto p = iri_term(*type);
      auto o = term_from_node_id(key.target);
      if (s && p && o) out.push_back({std::move(*s), std::move(*p), std::move(*o)});
    }
  const RdfTerm rdf_type = RdfTerm::iri_unchecked(std::string(ov::rdf::vocab::kRdfType));
  for (const auto& [id, blob] : v.node_properties) {
    auto value = decoded(blob);
    const std::string* type = type_text(value);
    if (!type) continue;
    auto s = subject_from_node_id(id);
    auto o = term_from_node_id(*type);
    if (s && o) out.push_back({std::move(*s), rdf_type, std::move(*o)});
  }
  return out;
}

// ------------------------------------------------------------ type assertions

namespace {

// Clamp to [0, 1]; a NaN passes through.
double clamp01(double x) { return x < 0 ? 0.0 : (x > 1 ? 1.0 : x); }

std::optional<double> number(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint()) return double(v->as_uint());
  if (v->is_int()) return double(v->as_int());
  if (v->is_float()) return v->as_float();
  return std::nullopt;
}

std::optional<std::uint64_t> timestamp(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint()) return v->as_uint();
  if (v->is_int() && v->as_int() >= 0) return std::uint64_t(v->as_int());
  return std::nullopt;
}

}  // namespace

double decayed_confidence(const Value& value, std::uint64_t now, double default_half_life) {
  if (!value.is_object() || value.as_object().empty()) return 1.0;
  double base = number(value.find("confidence")).value_or(1.0);
  std::optional<std::uint64_t> t;
  for (const char* key : {"last_access", "updated_at", "created_at"})
    if ((t = timestamp(value.find(key)))) break;
  double h = default_half_life;
  if (auto own = number(value.find("half_life")); own && *own > 0) h = *own;
  double age = t && *t < now ? double(now - *t) : 0.0;
  double factor = age <= 0 || h <= 0 ? 1.0 : std::exp(age * (-0.6931471805599453 / h));
  return clamp01(clamp01(base) * factor);
}

std::optional<std::string> class_namespace(std::string_view text) { return ov::util::class_namespace(text); }

std::string class_iri_for_type(std::string_view name, const std::optional<std::string>& ns) {
  if (!name.empty() && (name.front() == '<' || name.starts_with("http"))) {
    while (!name.empty() && name.front() == '<') name.remove_prefix(1);
    while (!name.empty() && name.back() == '>') name.remove_suffix(1);
    return "<" + std::string(name) + ">";
  }
  if (!ns) return std::string(name);
  return "<" + *ns + std::string(name) + ">";
}

AssertedTypes collect_asserted_types(const ov::core::GraphView& v, std::uint64_t now, double default_half_life,
                                     const std::optional<std::string>& ns) {
  AssertedTypes out;
  for (const auto& [id, blob] : v.node_properties) {
    auto value = decoded(blob);
    const std::string* type = type_text(value);
    if (!type) continue;
    out[id].emplace_back(class_iri_for_type(*type, ns), decayed_confidence(*value, now, default_half_life));
  }
  const std::string bare(ov::rdf::vocab::kRdfType), bracketed_type = "<" + bare + ">";
  for (const auto& [key, blobs] : v.edge_properties)
    for (const auto& blob : blobs) {
      auto value = decoded(blob);
      const std::string* type = type_text(value);
      if (!type || (*type != bare && *type != bracketed_type)) continue;
      out[key.source].emplace_back(key.target, decayed_confidence(*value, now, default_half_life));
    }
  return out;
}

bool is_subsumed(const ElTaxonomy& t, const std::string& sub, const std::string& sup) {
  auto it = t.subsumers.find(sub);
  return it != t.subsumers.end() && it->second.count(sup);
}

double subsumption_confidence(const ElTaxonomy& t, const std::string& sub, const std::string& sup) {
  if (!is_subsumed(t, sub, sup)) return 0.0;
  auto it = t.subsumer_conf.find(TextPair{sub, sup});
  return it == t.subsumer_conf.end() ? 1.0 : it->second;
}

InferredTypes infer_instance_types(const ElTaxonomy& t, const AssertedTypes& asserted) {
  InferredTypes out;
  for (const auto& [individual, list] : asserted) {
    auto& entry = out[individual];
    auto raise = [&](const std::string& cls, double v) {
      auto [it, fresh] = entry.try_emplace(cls, 0.0);
      if (v > it->second) it->second = v;
    };
    for (const auto& [cls, c] : list) {
      double w = std::min(1.0, std::max(0.0, c));  // a NaN counts as 0
      auto it = t.subsumers.find(cls);
      if (it == t.subsumers.end()) {
        raise(cls, w);
        continue;
      }
      for (const auto& s : it->second) raise(s, subsumption_confidence(t, cls, s) * w);
    }
  }
  return out;
}

namespace {

bool by_confidence_then_individual(const std::pair<std::string, double>& a, const std::pair<std::string, double>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

}  // namespace

std::vector<std::pair<std::string, double>> instances_of_class(const ElTaxonomy& t, const AssertedTypes& asserted,
                                                               const std::string& cls, double min_confidence) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [individual, classes] : infer_instance_types(t, asserted)) {
    auto it = classes.find(cls);
    if (it != classes.end() && it->second >= min_confidence) out.emplace_back(individual, it->second);
  }
  std::stable_sort(out.begin(), out.end(), by_confidence_then_individual);
  return out;
}

// ------------------------------------------------------------ the reasoning run

std::string bracket_class_text(std::string_view text) {
  if (!text.empty() && text.front() == '<') return std::string(text);
  while (!text.empty() && text.back() == '>') text.remove_suffix(1);
  return "<" + std::string(text) + ">";
}

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

ov::Result<OwlReasoningOutput> run_owl_reasoning(const std::vector<const ov::core::GraphView*>& graphs,
                                     const std::vector<RdfTriple>& ontology_triples, std::uint64_t now,
                                     double default_half_life, const std::string& target_class,
                                     double min_confidence) {
  std::vector<RdfTriple> triples;
  for (const auto* g : graphs) {
    auto part = collect_graph_triples(*g);
    triples.insert(triples.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  triples.insert(triples.end(), ontology_triples.begin(), ontology_triples.end());
  OV_ASSIGN_OR_RETURN(ElTaxonomy tax, classify_ontology(normalize_owl_axioms(triples)));

  auto ns = class_namespace(target_class);
  AssertedTypes asserted;
  for (const auto* g : graphs)
    for (auto& [individual, list] : collect_asserted_types(*g, now, default_half_life, ns)) {
      auto& into = asserted[individual];
      into.insert(into.end(), list.begin(), list.end());
    }

  OwlReasoningOutput out;
  for (const auto& [cls, sups] : tax.subsumers)
    for (const auto& s : sups) out.subclasses.push_back({cls, s, subsumption_confidence(tax, cls, s)});

  if (!blank(target_class)) {
    std::string t = bracket_class_text(target_class);
    for (auto& [individual, c] : instances_of_class(tax, asserted, t, min_confidence))
      out.instances.push_back({std::move(individual), t, c});
  } else {
    for (auto& [individual, classes] : infer_instance_types(tax, asserted))
      for (auto& [cls, c] : classes)
        if (min_confidence <= c) out.instances.push_back({individual, cls, c});
    std::sort(out.instances.begin(), out.instances.end(), [](const Instance& a, const Instance& b) {
      if (a.confidence != b.confidence) return a.confidence > b.confidence;
      if (a.individual != b.individual) return a.individual < b.individual;
      return a.cls < b.cls;
    });
  }
  out.unsatisfiable.assign(tax.unsatisfiable.begin(), tax.unsatisfiable.end());
  out.consistent = tax.consistent;
  return out;
}

ov::Result<std::vector<std::pair<std::string, double>>> reason_plan_instances(const ov::core::GraphView& v,
                                                                  std::string_view ontology,
                                                                  const std::string& target,
                                                                  const std::optional<std::string>& ns,
                                                                  std::uint64_t now, double half_life) {
  std::vector<RdfTriple> triples;
  if (!blank(ontology)) {
    // The plan stage reports no Turtle error: unreadable text is an empty ontology.
    if (auto parsed = parse_turtle(ontology); parsed.ok()) triples = std::move(parsed).value();
  } else {
    triples = collect_graph_triples(v);
  }
  OV_ASSIGN_OR_RETURN(ElTaxonomy tax, classify_ontology(normalize_owl_axioms(triples)));
  return instances_of_class(tax, collect_asserted_types(v, now, half_life, ns), target, 0.0);
}

// ------------------------------------------------------------ explanations

namespace {

class Explainer {
 public:
  Explainer(const ElTaxonomy& t, std::size_t max_nodes) : t_(t), max_nodes_(max_nodes) {}

  ExplanationNode node(const std::string& sub, const std::string& sup) {
    double c = subsumption_confidence(t_, sub, sup);
    if (++built_ > max_nodes_) return {sub, sup, std::string(kExplanationCut), {}, {}, c};
    auto it = t_.reasons.find(TextPair{sub, sup});
    if (it == t_.reasons.end()) return {sub, sup, "asserted", {}, {}, c};
    TextPair key{sub, sup};
    if (path_.count(key)) return {sub, sup, "cycle-guard", {}, {}, c};
    path_.insert(key);
    ExplanationNode n{sub, sup, it->second.rule, it->second.axioms, {}, c};
    for (const auto& [a, b] : it->second.premises) n.premises.push_back(node(a, b));
    path_.erase(key);
    return n;
  }

 private:
  const ElTaxonomy& t_;
  std::size_t max_nodes_;
  std::size_t built_ = 0;
  std::set<TextPair> path_;
};

}  // namespace

std::optional<ExplanationNode> explain_subsumption(const ElTaxonomy& t, const std::string& sub,
                                                   const std::string& sup, std::size_t max_nodes) {
  if (!is_subsumed(t, sub, sup)) return std::nullopt;
  return Explainer(t, max_nodes).node(sub, sup);
}

ov::Result<OwlExplainOutput> run_owl_explain(const ov::core::GraphView& v, const std::vector<RdfTriple>& ontology_triples,
                                 std::string_view sub, std::string_view sup, std::size_t max_nodes) {
  auto triples = collect_graph_triples(v);
  triples.insert(triples.end(), ontology_triples.begin(), ontology_triples.end());
  OV_ASSIGN_OR_RETURN(ElTaxonomy tax, classify_ontology(normalize_owl_axioms(triples)));
  OwlExplainOutput out;
  out.tree = explain_subsumption(tax, bracket_class_text(sub), bracket_class_text(sup), max_nodes);
  out.consistent = tax.consistent;
  out.unsatisfiable.assign(tax.unsatisfiable.begin(), tax.unsatisfiable.end());
  return out;
}

}  // namespace ov::rdf::owl
