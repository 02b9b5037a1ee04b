// RDF documents: Turtle and N-Triples in, N-Triples, N-Quads, TriG,
// Turtle, RDF/XML and JSON-LD out. Documents are held whole in memory;
// every function is pure and may run on any number of threads.
//
// Readers accept W3C RDF 1.1 Turtle / N-Triples plus RDF 1.2 triple terms
// "<<( s p o )>>", directional tags "@en--ltr" and, in Turtle, reified
// triples "<< s p o >>" with "~" reifiers and "{| |}" annotations. They are
// strict: no base IRI and no prefixes are predeclared, IRIs must resolve to
// absolute IRIs and tags must be well-formed BCP 47. Nesting of
// collections, property lists and triple terms is bounded. A fault gives
// "turtle parse: " (or "ntriples parse: ") and a position in one of three
// forms: "Parser error at line L column C: ...", "Parser error at line L
// between columns C1 and C2: ..." or "Parser error between line L1 column
// C1 and line L2 column C2: ..." (lines and columns from 1, columns in
// characters). Triples come out in document order; anonymous blank nodes
// get fresh labels that no label of the document uses.
//
// Writers write in list order and never sort, merge or drop duplicates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/rdf/term.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf {

// Deepest nesting of collections, property lists and triple terms a reader accepts.
inline constexpr int kMaxNesting = 256;

ov::Result<std::vector<RdfTriple>> parse_turtle(std::string_view text);
ov::Result<std::vector<RdfTriple>> parse_ntriples(std::string_view text);

// One "s p o ." line per triple.
ov::Result<std::string> serialize_ntriples(const std::vector<RdfTriple>& triples);
// As N-Triples, with the graph IRI (when given) as the fourth term of each line.
ov::Result<std::string> serialize_nquads(const std::vector<RdfTriple>& triples,
                                         const std::optional<std::string>& graph);
// No @base or @prefix; rdf:type as "a"; xsd integer/decimal/double/boolean
// literals bare when their lexical form allows; consecutive triples of one
// subject share a statement (";" and "," continuations); a named graph's
// triples stand in one "<g> { ... }" block.
ov::Result<std::string> serialize_trig(const std::vector<RdfTriple>& triples,
                                       const std::optional<std::string>& graph);
ov::Result<std::string> serialize_turtle(const std::vector<RdfTriple>& triples);
// One node element per run of triples with the same subject, typed when
// the run starts with an rdf:type IRI; refuses the RDF/XML syntax terms as
// predicates and predicates that have no XML name form.
ov::Result<std::string> serialize_rdfxml(const std::vector<RdfTriple>& triples);
// The triple with a graph name; "bad graph iri {}: {}" for a graph text
// that is not an absolute IRI.
ov::Result<Quad> triple_to_quad(const RdfTriple& t, const std::optional<std::string>& graph);

// Expanded JSON-LD, pretty-printed: node objects in first-subject order,
// wrapped in {"@graph", "@id"} when a graph name is given.
ov::Result<std::string> serialize_jsonld(const std::vector<RdfTriple>& triples,
                                         const std::optional<std::string>& graph);

}  // namespace ov::rdf
