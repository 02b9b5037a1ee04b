// SPARQL 1.1 Query (with SPARQL-star quoted triples) to the algebra.
// No base IRI and no prefixes are predeclared. Errors read
// "at line L column C: ..." (lines and columns from 1). Nesting of groups,
// expressions and paths is bounded (kMaxSparqlNesting).
#pragma once

#include <string_view>
#include <vector>

#include "ov/rdf/sparql/algebra.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf::sparql {

inline constexpr int kMaxSparqlNesting = 200;

ov::Result<Query> parse_query(std::string_view text);
// SPARQL 1.1 Update; ADD, COPY and MOVE arrive as DROP plus INSERT ... WHERE.
ov::Result<Update> parse_update(std::string_view text);

// The in-scope variables of a pattern in first-seen order (hidden ones left out).
std::vector<std::string> in_scope_variables(const GraphPattern& p);

}  // namespace ov::rdf::sparql
