// Normalisation of OWL statements into the ontology record.
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ov/rdf/owl/ontology.hpp"

namespace ov::rdf::owl {

std::string term_text(const RdfTerm& t) {
  switch (t.kind()) {
    case TermKind::Iri: return fmt::format("<{}>", t.text());
    case TermKind::Blank: return fmt::format("_:{}", t.text());
    case TermKind::Literal: return t.text();
    case TermKind::Triple: return {};
  }
  return {};
}

namespace {

std::string_view strip_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::string local_name(std::string_view text) {
  std::string_view inner = strip_brackets(text);
  auto cut = inner.find_last_of("#/");
  if (cut == std::string_view::npos || cut + 1 == inner.size()) return std::string(inner);
  return std::string(inner.substr(cut + 1));
}

std::string render_class_expr(const ClassExpr& e) {
  if (e.is_named()) return e.name;
  return fmt::format("(∃ {} . {})", e.role(), render_class_expr(*e.filler));
}

const std::string& innermost_name(const ClassExpr& e) {
  const ClassExpr* x = &e;
  while (!x->is_named()) x = x->filler.get();
  return x->name;
}

std::string range_inverse_property(std::string_view p) {
  return fmt::format("<{}__ov-range-inv>", strip_brackets(p));
}

namespace {

void insert_class_name(OwlOntology& o, const std::string& name) {
  if (!name.empty() && (name.front() == '<' || name.front() == '{')) o.named_classes.insert(name);
}

}  // namespace

void push_subclass_axiom(OwlOntology& o, std::vector<ClassExpr> lhs, ClassExpr rhs, std::string label,
                         double confidence) {
  for (const auto& c : lhs) insert_class_name(o, innermost_name(c));
  insert_class_name(o, innermost_name(rhs));
  o.subclass_axioms.push_back({std::move(lhs), std::move(label), std::move(rhs), confidence});
}

void add_subclass_axioms(OwlOntology& o, const std::vector<ClassExpr>& lhs, const std::vector<ClassExpr>& rhs,
                         const std::string& label, double confidence) {
  for (const auto& r : rhs) push_subclass_axiom(o, lhs, r, label, confidence);
}

namespace {

std::string owl(std::string_view local) { return fmt::format("{}{}", vocab::kOwl, local); }
std::string rdfs(std::string_view local) { return fmt::format("{}{}", vocab::kRdfs, local); }

// A decimal number, "inf"/"infinity"/"nan" in any case; the whole text.
std::optional<double> parse_confidence(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

class Normalizer {
 public:
  explicit Normalizer(const std::vector<RdfTriple>& triples) : triples_(triples) {
    for (const auto& t : triples) index_[{owl::term_text(t.subject), t.predicate.text()}].push_back(t.object);
  }

  OwlOntology run() {
    read_annotations();
    for (const auto& t : triples_) statement(t);
    domains_and_ranges();
    return std::move(o_);
  }

 private:
  const RdfTerm* first(const std::string& subject, std::string_view predicate) const {
    return pair_map_get(index_, subject, predicate);
  }
  double conf(const std::string& s) const {
    auto it = confidence_.find(s);
    return it == confidence_.end() ? 1.0 : it->second;
  }

  void read_annotations() {
    for (const auto& t : triples_) {
      if (t.predicate.text() != CONFIDENCE_ANNOTATION || !t.object.is_literal()) continue;
      auto v = parse_confidence(t.object.text());
      if (!v) continue;
      double c = *v < 0 ? 0.0 : (*v > 1 ? 1.0 : *v);
      confidence_[owl::term_text(t.subject)] = c;
    }
  }

 public:
  std::vector<RdfTerm> read_rdf_list(const RdfTerm& head) const {
    std::vector<RdfTerm> out;
    std::string node = owl::term_text(head);
    const std::string nil = fmt::format("<{}>", ov::rdf::vocab::kRdfNil);
    while (node != nil && out.size() < 10000) {
      const RdfTerm* f = first(node, ov::rdf::vocab::kRdfFirst);
      if (!f) break;
      out.push_back(*f);
      const RdfTerm* r = first(node, ov::rdf::vocab::kRdfRest);
      if (!r) break;
      node = owl::term_text(*r);
    }
    return out;
  }

  // A node met again while it is being read reads as none, so an
  // expression that refers to itself ends instead of recursing for ever.
  std::optional<std::vector<ClassExpr>> read_class_expression(const std::string& x) {
    if (!reading_.insert(x).second) return std::nullopt;
    auto out = class_expression_body(x);
    reading_.erase(x);
    return out;
  }

  std::optional<std::vector<ClassExpr>> read_union_members(const std::string& x) {
    const RdfTerm* u = first(x, owl("unionOf"));
    if (!u) return std::nullopt;
    if (!reading_.insert(x).second) return std::nullopt;
    auto out = conjuncts_of_list(*u);
    reading_.erase(x);
    if (out && out->empty()) return std::nullopt;
    return out;
  }

 private:
  std::optional<std::vector<ClassExpr>> conjuncts_of_list(const RdfTerm& head) {
    std::vector<ClassExpr> out;
    for (const auto& m : read_rdf_list(head)) {
      auto e = read_class_expression(owl::term_text(m));
      if (!e) return std::nullopt;
      for (auto& c : *e) out.push_back(std::move(c));
    }
    return out;
  }

  std::optional<std::vector<ClassExpr>> class_expression_body(const std::string& x) {
    if (const RdfTerm* list = first(x, owl("intersectionOf"))) {
      auto conjuncts = conjuncts_of_list(*list);
      if (!conjuncts) return std::nullopt;
      if (!conjuncts->empty()) return conjuncts;
    }
    const RdfTerm* p = first(x, owl("onProperty"));
    if (p) {
      if (const RdfTerm* f = first(x, owl("someValuesFrom"))) {
        auto e = read_class_expression(owl::term_text(*f));
        if (!e) return std::nullopt;
        return std::vector<ClassExpr>{ClassExpr::exists(owl::term_text(*p), std::move(e->front()))};
      }
      if (const RdfTerm* v = first(x, owl("hasValue")))
        return std::vector<ClassExpr>{
            ClassExpr::exists(owl::term_text(*p), ClassExpr::named("{" + owl::term_text(*v) + "}"))};
    }
    if (!x.empty() && x.front() == '<') return std::vector<ClassExpr>{ClassExpr::named(x)};
    return std::nullopt;
  }

  void statement(const RdfTriple& t) {
    const std::string& p = t.predicate.text();
    std::string s = owl::term_text(t.subject);
    auto iri_object = [&]() -> std::optional<std::string> {
      if (!t.object.is_iri()) return std::nullopt;
      return owl::term_text(t.object);
    };
    auto pair_to = [&](std::vector<TextPair>& list) {
      if (auto o = iri_object()) list.emplace_back(s, *o);
    };
    if (p == owl("sameAs")) return pair_to(o_.same_individual_pairs);
    if (p == owl("differentFrom")) return pair_to(o_.different_individual_pairs);
    if (p == owl("inverseOf")) return pair_to(o_.inverse_property_pairs);
    if (p == rdfs("domain")) return pair_to(o_.domain_statements);
    if (p == rdfs("range")) return pair_to(o_.range_statements);
    if (p == owl("disjointWith")) {
      auto o = iri_object();
      if (!o) return;
      o_.disjoint_class_pairs.push_back({s, *o, fmt::format("{} ⊓ {} ⊑ ⊥", local_name(s), local_name(*o))});
      insert_class_name(o_, s);
      insert_class_name(o_, *o);
      return;
    }
    if (p == rdfs("subPropertyOf")) {
      auto o = iri_object();
      if (!o) return;
      o_.subproperty_axioms.push_back({s, *o, fmt::format("{} ⊑ {}", local_name(s), local_name(*o)), conf(s)});
      return;
    }
    if (p == owl("equivalentProperty")) {
      auto o = iri_object();
      if (!o) return;
      o_.subproperty_axioms.push_back(
          {s, *o, fmt::format("{} ≡ {} (→⊑)", local_name(s), local_name(*o)), conf(s)});
      o_.subproperty_axioms.push_back(
          {*o, s, fmt::format("{} ≡ {} (←⊑)", local_name(s), local_name(*o)), conf(s)});
      return;
    }
    if (p == owl("propertyChainAxiom")) {
      std::vector<std::string> chain;
      for (const auto& m : read_rdf_list(t.object)) chain.push_back(owl::term_text(m));
      if (chain.empty()) return;
      std::string names;
      for (const auto& c : chain) names += (names.empty() ? "" : " ∘ ") + local_name(c);
      std::string label = fmt::format("{} ⊑ {}", names, local_name(s));
      o_.property_chain_axioms.push_back({std::move(chain), s, std::move(label), conf(s)});
      return;
    }
    if (p == ov::rdf::vocab::kRdfType) {
      if (!t.object.is_iri()) return;
      const std::string& type = t.object.text();
      if (type == owl("Class")) insert_class_name(o_, s);
      else if (type == owl("SymmetricProperty")) o_.symmetric_properties.insert(s);
      else if (type == owl("FunctionalProperty")) o_.functional_properties.insert(s);
      else if (type == owl("InverseFunctionalProperty")) o_.inverse_functional_properties.insert(s);
      else if (type == owl("TransitiveProperty")) {
        std::string l = local_name(s);
        o_.property_chain_axioms.push_back(
            {{s, s}, s, fmt::format("{} ∘ {} ⊑ {} (transitive)", l, l, l), conf(s)});
      }
      return;
    }
    if (p == rdfs("subClassOf")) return subclass(s, t.object);
    if (p == owl("equivalentClass")) return equivalence(s, owl::term_text(t.object));
  }

  void subclass(const std::string& s, const RdfTerm& object) {
    double w = conf(s);
    std::string o = owl::term_text(object);
    const RdfTerm* prop = first(o, owl("onProperty"));
    const RdfTerm* all = first(o, owl("allValuesFrom"));
    if (prop && all) {
      std::string f = owl::term_text(*all);
      if (!f.empty() && f.front() == '<') {
        auto e = read_class_expression(s);
        if (!e) return;
        std::string r = owl::term_text(*prop);
        for (const auto& c : *e) {
          if (!c.is_named()) continue;
          o_.all_values_axioms.push_back(
              {c.name, r, f, fmt::format("{} ⊑ ∀{}.{}", local_name(c.name), local_name(r), local_name(f)), w});
          insert_class_name(o_, c.name);
          insert_class_name(o_, f);
        }
        return;
      }
    }
    if (auto members = read_union_members(s)) {
      auto e = read_class_expression(o);
      if (!e) return;
      for (const auto& m : *members)
        add_subclass_axioms(o_, {m}, *e, fmt::format("{} ⊑ {} (∪-elim)", render_class_expr(m), local_name(o)), w);
      return;
    }
    auto l = read_class_expression(s);
    auto r = read_class_expression(o);
    if (l && r) add_subclass_axioms(o_, *l, *r, fmt::format("{} ⊑ {}", local_name(s), local_name(o)), w);
  }

  void equivalence(const std::string& s, const std::string& o) {
    double w = conf(s);
    bool eliminated = false;
    for (auto [x, y] : {std::pair{&s, &o}, std::pair{&o, &s}}) {
      auto e = read_class_expression(*x);
      if (!e || e->size() != 1 || !e->front().is_named()) continue;
      auto members = read_union_members(*y);
      if (!members) continue;
      const std::string n = e->front().name;
      for (const auto& m : *members)
        add_subclass_axioms(o_, {m}, {ClassExpr::named(n)},
                            fmt::format("{} ⊑ {} (≡∪-elim)", render_class_expr(m), local_name(n)), w);
      eliminated = true;
    }
    if (eliminated) return;
    auto l = read_class_expression(s);
    auto r = read_class_expression(o);
    if (!l || !r) return;
    add_subclass_axioms(o_, *l, *r, fmt::format("{} ≡ {} (→⊑)", local_name(s), local_name(o)), w);
    add_subclass_axioms(o_, *r, *l, fmt::format("{} ≡ {} (←⊑)", local_name(s), local_name(o)), w);
  }

  void domains_and_ranges() {
    const std::string thing(vocab::kThingText);
    for (const auto& [p, d] : o_.domain_statements)
      push_subclass_axiom(o_, {ClassExpr::exists(p, ClassExpr::named(thing))}, ClassExpr::named(d),
                          fmt::format("dom({}) = {}", local_name(p), local_name(d)), 1.0);
    std::set<std::string> seen;
    std::vector<TextPair> ranges = o_.range_statements;
    for (const auto& [p, r] : ranges) {
      std::string h = range_inverse_property(p);
      if (seen.insert(p).second) o_.inverse_property_pairs.emplace_back(p, h);
      push_subclass_axiom(o_, {ClassExpr::exists(h, ClassExpr::named(thing))}, ClassExpr::named(r),
                          fmt::format("range({}) = {}", local_name(p), local_name(r)), 1.0);
    }
  }

  const std::vector<RdfTriple>& triples_;
  PairMap<RdfTerm> index_;
  std::unordered_map<std::string, double> confidence_;
  std::unordered_set<std::string> reading_;
  OwlOntology o_;
};

}  // namespace

OwlOntology normalize_owl_axioms(const std::vector<RdfTriple>& triples) { return Normalizer(triples).run(); }

}  // namespace ov::rdf::owl
