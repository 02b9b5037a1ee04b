// What SPARQL evaluation shares: the naming rules that read a property
// graph as RDF, one solution and its values, the answer of a query and its
// table form, the number rules, and the process-wide random source.
//
// A value is a kind (Term or Literal) and a text: a Term text is "<iri>",
// "_:label", a quoted triple "<< ... >>" or a bare node id (no base IRI); a
// Literal text is a lexical form alone (no quotes, datatype or tag).
// Numbers are doubles, read only by parse_sparql_number and written only
// by format_number. Everything here is pure and thread-safe except
// random_u64, whose one atomic counter is shared by all threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ov/rdf/term.hpp"

namespace ov::rdf::sparql {

inline constexpr std::string_view kDefaultGraphName = "urn:ov:graph:default";

struct SparqlNamingOptions {
  std::optional<std::string> base_iri;  // none: names stay as they are
  bool camel_case_types = false;
  friend bool operator==(const SparqlNamingOptions&, const SparqlNamingOptions&) = default;
};

enum class ValueKind : std::uint8_t { Term, Literal };

struct SolutionValue {
  ValueKind kind = ValueKind::Literal;
  std::string text;
  static SolutionValue term(std::string t) { return {ValueKind::Term, std::move(t)}; }
  static SolutionValue literal(std::string t) { return {ValueKind::Literal, std::move(t)}; }
  friend bool operator==(const SolutionValue&, const SolutionValue&) = default;
};

// Variable name (without "?") to value; an unbound variable has no entry.
using SolutionMapping = std::unordered_map<std::string, SolutionValue>;
using Solutions = std::vector<SolutionMapping>;

struct SelectAnswer {
  std::vector<std::string> vars;
  Solutions solutions;
};
struct AskAnswer {
  bool value = false;
};
struct GraphAnswer {
  std::vector<RdfTriple> triples;
};
using SparqlOutcome = std::variant<SelectAnswer, AskAnswer, GraphAnswer>;

// Rows of optional texts, one entry per var; kinds are not kept.
struct SparqlTable {
  std::vector<std::string> vars;
  std::vector<std::vector<std::optional<std::string>>> rows;
  friend bool operator==(const SparqlTable&, const SparqlTable&) = default;
};

// Empty base: no base IRI; "camel" (any case) turns on camel-cased classes.
SparqlNamingOptions sparql_naming_options(std::string_view base, std::string_view convention);
std::string mint_node_iri(const SparqlNamingOptions& o, std::string_view id);
std::optional<std::string> mint_class_iri(const SparqlNamingOptions& o, std::string_view name);
// Predicate IRI text, never in angle brackets.
std::string predicate_text(const SparqlNamingOptions& o, std::string_view name);
std::optional<std::string> property_value_text(const ov::types::Value& v);
// "<iri>" or "_:label" back to a term; none for anything else.
std::optional<RdfTerm> parse_resource_text(std::string_view text);

SelectAnswer sparql_outcome_to_solutions(SparqlOutcome outcome);
SparqlTable solutions_to_table(const std::vector<std::string>& vars, const Solutions& solutions);

// The only ways a text becomes a number and back.
std::optional<double> parse_sparql_number(std::string_view text);
std::string format_number(double v);

std::uint64_t random_u64();
// A random version-4 UUID, 36 lower-case characters (8-4-4-4-12).
std::string uuid_text();

}  // namespace ov::rdf::sparql
