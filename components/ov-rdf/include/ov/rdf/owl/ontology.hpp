// The normalised OWL ontology the EL classifier and the rule engine read:
// the usable statements of a triple list sorted into typed lists, every
// class, property and individual a text ("<iri>", "_:label", a literal's
// lexical form, a nominal "{<iri>}").
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/rdf/term.hpp"

namespace ov::rdf::owl {

// The annotation property whose literal gives the confidence of every
// statement about its subject.
inline constexpr std::string_view CONFIDENCE_ANNOTATION = "https://ns.orvane.dev/owl#confidence";

namespace vocab {
inline constexpr std::string_view kOwl = "http://www.w3.org/2002/07/owl#";
inline constexpr std::string_view kRdfs = "http://www.w3.org/2000/01/rdf-schema#";
inline constexpr std::string_view kOwlThing = "http://www.w3.org/2002/07/owl#Thing";
inline constexpr std::string_view kOwlNothing = "http://www.w3.org/2002/07/owl#Nothing";
inline constexpr std::string_view kThingText = "<http://www.w3.org/2002/07/owl#Thing>";
inline constexpr std::string_view kNothingText = "<http://www.w3.org/2002/07/owl#Nothing>";
}  // namespace vocab

// One conjunct of a class expression: a named class (or nominal), or the
// existential restriction ∃ role . filler. The filler is immutable, so a
// copy that shares it is as good as a deep copy.
struct ClassExpr {
  enum class Kind : std::uint8_t { Named, Exists };
  Kind kind = Kind::Named;
  std::string name;  // Named: the class; Exists: the role
  std::shared_ptr<const ClassExpr> filler;

  static ClassExpr named(std::string n) { return {Kind::Named, std::move(n), nullptr}; }
  static ClassExpr exists(std::string role, ClassExpr f) {
    return {Kind::Exists, std::move(role), std::make_shared<const ClassExpr>(std::move(f))};
  }
  bool is_named() const { return kind == Kind::Named; }
  const std::string& role() const { return name; }
};

struct SubClassAxiom {
  std::vector<ClassExpr> lhs;  // non-empty; read as their intersection
  std::string label;
  ClassExpr rhs;
  double confidence = 1.0;
};
struct SubPropertyAxiom {
  std::string role, super_role, label;
  double confidence = 1.0;
};
struct PropertyChainAxiom {
  std::vector<std::string> chain;
  std::string super_role, label;
  double confidence = 1.0;
};
struct DisjointClassesAxiom {
  std::string first, second, label;
};
struct AllValuesAxiom {
  std::string subclass, role, filler, label;
  double confidence = 1.0;
};

using TextPair = std::pair<std::string, std::string>;

struct OwlOntology {
  std::vector<SubClassAxiom> subclass_axioms;
  std::vector<SubPropertyAxiom> subproperty_axioms;
  std::vector<PropertyChainAxiom> property_chain_axioms;
  std::vector<TextPair> inverse_property_pairs;
  std::vector<TextPair> domain_statements;
  std::vector<TextPair> range_statements;
  std::vector<DisjointClassesAxiom> disjoint_class_pairs;
  std::vector<AllValuesAxiom> all_values_axioms;
  std::vector<TextPair> same_individual_pairs;
  std::vector<TextPair> different_individual_pairs;
  std::set<std::string> symmetric_properties;
  std::set<std::string> functional_properties;
  std::set<std::string> inverse_functional_properties;
  std::set<std::string> named_classes;
};

// "<iri>", "_:label", a literal's lexical form alone, "" for a triple term.
// Always call it qualified: ov::rdf::term_text is the N-Triples form.
std::string term_text(const RdfTerm& t);
// The part after the last '#' or '/' of the text without its enclosing
// angle brackets; the whole (unbracketed) text when that part is empty.
std::string local_name(std::string_view text);
// A name as it is; ∃r.F as "(∃ r . F)".
std::string render_class_expr(const ClassExpr& e);
// The innermost named class of a conjunct.
const std::string& innermost_name(const ClassExpr& e);

void push_subclass_axiom(OwlOntology& o, std::vector<ClassExpr> lhs, ClassExpr rhs, std::string label,
                         double confidence);
void add_subclass_axioms(OwlOntology& o, const std::vector<ClassExpr>& lhs, const std::vector<ClassExpr>& rhs,
                         const std::string& label, double confidence);

// The range-inverse property of p: "<{p without brackets}__ov-range-inv>".
std::string range_inverse_property(std::string_view p);

// Never fails: statements that cannot be used are dropped.
OwlOntology normalize_owl_axioms(const std::vector<RdfTriple>& triples);

}  // namespace ov::rdf::owl
