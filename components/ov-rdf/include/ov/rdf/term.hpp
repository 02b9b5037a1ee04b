// RDF 1.2 terms, triples and quads, their N-Triples text forms, and the
// conventions that tie them to the property graph:
//   node-id form     an IRI is the node "<iri>", a blank node the node "_:label";
//   property form    a literal stored as a node property is the object
//                    {datatype, lang?, value} (full IRI texts);
//   write rejection  the refusal of an RDF write by a guard.
//
// Terms are plain immutable values: every constructor that takes text
// validates it (absolute IRI, blank-node label, BCP 47 tag) and reports the
// fault as a short message. All functions here are pure and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf {

namespace vocab {
inline constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kRdfLangString = "http://www.w3.org/1999/02/22-rdf-syntax-ns#langString";
inline constexpr std::string_view kRdfDirLangString = "http://www.w3.org/1999/02/22-rdf-syntax-ns#dirLangString";
inline constexpr std::string_view kRdfReifies = "http://www.w3.org/1999/02/22-rdf-syntax-ns#reifies";
inline constexpr std::string_view kRdfFirst = "http://www.w3.org/1999/02/22-rdf-syntax-ns#first";
inline constexpr std::string_view kRdfRest = "http://www.w3.org/1999/02/22-rdf-syntax-ns#rest";
inline constexpr std::string_view kRdfNil = "http://www.w3.org/1999/02/22-rdf-syntax-ns#nil";
inline constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";
inline constexpr std::string_view kXsdBoolean = "http://www.w3.org/2001/XMLSchema#boolean";
inline constexpr std::string_view kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
inline constexpr std::string_view kXsdDecimal = "http://www.w3.org/2001/XMLSchema#decimal";
inline constexpr std::string_view kXsdDouble = "http://www.w3.org/2001/XMLSchema#double";
}  // namespace vocab

// ------------------------------------------------------------ validators

// OK when `text` is an absolute IRI (RFC 3987: a scheme, then the
// hierarchical part, query and fragment); else the fault.
ov::Status check_absolute_iri(std::string_view text);
// OK for a blank-node label (without "_:") of the N-Triples/Turtle grammar.
ov::Status check_blank_label(std::string_view label);
// True for a well-formed BCP 47 (RFC 5646) language tag, any case.
bool is_well_formed_language_tag(std::string_view tag);

// ------------------------------------------------------------------ terms

struct RdfTriple;

enum class TermKind : std::uint8_t { Iri, Blank, Literal, Triple };
enum class LiteralKind : std::uint8_t { Simple, Lang, DirLang, Typed };
enum class Direction : std::uint8_t { Ltr, Rtl };

// One RDF 1.2 term. For an IRI `text` is the IRI, for a blank node the
// label, for a literal the lexical value. `lang` is lower case; a typed
// literal's datatype is never xsd:string (that is the simple literal).
class RdfTerm {
 public:
  RdfTerm() = default;

  // Validating constructors.
  static ov::Result<RdfTerm> iri(std::string text);
  static ov::Result<RdfTerm> blank(std::string label);
  static RdfTerm simple_literal(std::string value);
  // None when the tag is not well formed.
  static std::optional<RdfTerm> lang_literal(std::string value, std::string_view tag);
  static std::optional<RdfTerm> dir_lang_literal(std::string value, std::string_view tag, Direction dir);
  // xsd:string gives the simple literal. The datatype must be absolute.
  static ov::Result<RdfTerm> typed_literal(std::string value, std::string datatype);
  static RdfTerm triple_term(RdfTriple t);

  // Unchecked: for texts a validator has already accepted.
  static RdfTerm iri_unchecked(std::string text);
  static RdfTerm blank_unchecked(std::string label);
  static RdfTerm typed_unchecked(std::string value, std::string datatype);
  static RdfTerm lang_unchecked(std::string value, std::string lower_tag);
  static RdfTerm dir_lang_unchecked(std::string value, std::string lower_tag, Direction dir);

  TermKind kind() const { return kind_; }
  bool is_iri() const { return kind_ == TermKind::Iri; }
  bool is_blank() const { return kind_ == TermKind::Blank; }
  bool is_literal() const { return kind_ == TermKind::Literal; }
  bool is_triple() const { return kind_ == TermKind::Triple; }
  // IRI text, blank label, or lexical value.
  const std::string& text() const { return text_; }
  LiteralKind literal_kind() const { return lkind_; }
  // The tag of a language-tagged string (empty otherwise).
  const std::string& lang() const;
  Direction direction() const { return dir_; }
  // The datatype IRI of a literal, whatever its kind.
  std::string_view datatype() const;
  const RdfTriple& triple() const { return *triple_; }

  friend bool operator==(const RdfTerm& a, const RdfTerm& b);

 private:
  TermKind kind_ = TermKind::Iri;
  LiteralKind lkind_ = LiteralKind::Simple;
  Direction dir_ = Direction::Ltr;
  std::string text_;
  std::string extra_;  // the tag (Lang, DirLang) or the datatype IRI (Typed)
  std::shared_ptr<const RdfTriple> triple_;  // immutable, so sharing is copying
};

struct RdfTriple {
  RdfTerm subject;    // IRI or blank node
  RdfTerm predicate;  // IRI
  RdfTerm object;     // any term
  friend bool operator==(const RdfTriple&, const RdfTriple&) = default;
};

// The default graph, an IRI or a blank node.
struct GraphName {
  std::optional<RdfTerm> term;  // none: the default graph
  bool is_default() const { return !term.has_value(); }
  friend bool operator==(const GraphName&, const GraphName&) = default;
};

struct Quad {
  RdfTriple triple;
  GraphName graph;
  friend bool operator==(const Quad&, const Quad&) = default;
};

// N-Triples text forms.
void append_quoted(std::string& out, std::string_view value);
void append_term_text(std::string& out, const RdfTerm& t);
void append_triple_text(std::string& out, const RdfTriple& t);
std::string term_text(const RdfTerm& t);
std::string triple_text(const RdfTriple& t);
std::string quad_text(const Quad& q);
std::string graph_name_text(const GraphName& g);

// ------------------------------------------------- property-graph forms

// "<iri>" or "_:label"; none for literals and triple terms.
std::optional<std::string> term_to_node_id(const RdfTerm& t);
// The subject term of a node id: "bad iri {}: {}", "bad bnode {}: {}" or
// "node id is not a term: {}".
ov::Result<RdfTerm> node_id_to_term(std::string_view id);
// The property form of a literal.
ov::types::Value literal_to_json_object(const RdfTerm& literal);
// The literal of a property value; none when the value is not one.
std::optional<RdfTerm> json_object_to_literal(const ov::types::Value& v);

// ------------------------------------------------------ term dictionary

// Dense ids for term texts, in order of first sight. Not thread-safe.
struct TermInterner {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::uint64_t> index;
};
std::uint64_t intern_term_string(TermInterner& in, std::string_view text);

// (subject text, predicate IRI text) -> values, as the reasoner keeps them.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const;
};
template <class V>
using PairMap = std::unordered_map<std::pair<std::string, std::string>, std::vector<V>, PairHash>;

// The first value kept for the pair; none when absent or empty.
template <class V>
const V* pair_map_get(const PairMap<V>& m, std::string_view subject, std::string_view predicate) {
  auto it = m.find({std::string(subject), std::string(predicate)});
  if (it == m.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// ------------------------------------------------------ write rejection

struct RdfWriteRejection {
  std::string reason;
  std::optional<std::string> graph;  // none: the default graph
  ov::types::Value details;          // violations; not part of the text
};
// "write rejected for graph {}: {}" ("(default)" for the default graph).
std::string rejection_text(const RdfWriteRejection& r);

}  // namespace ov::rdf
