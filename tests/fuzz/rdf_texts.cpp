// The RDF texts clients send: Turtle and N-Triples documents, SPARQL queries
// and updates, rule texts, OBDA text and R2RML mappings. The first byte picks
// the reader; every reader must answer a value or an error, never crash or
// loop. A parsed rule is also run over a tiny fact list.
#include <cstdint>
#include <string_view>

#include "ov/rdf/formats.hpp"
#include "ov/rdf/mapping/mapping.hpp"
#include "ov/rdf/rules/rules.hpp"
#include "ov/rdf/sparql/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: (void)ov::rdf::parse_turtle(text); break;
    case 1: (void)ov::rdf::parse_ntriples(text); break;
    case 2: (void)ov::rdf::sparql::parse_query(text); break;
    case 3: (void)ov::rdf::sparql::parse_update(text); break;
    case 4: {
      ov::rdf::rules::RuleList rules;
      if (ov::rdf::rules::add_rule(rules, text).ok())
        (void)ov::rdf::rules::run_forward_chaining({}, {{"p", {"a", "b"}, 1.0}, {"q", {"b"}, 0.5}}, rules,
                                                   {.max_matches_per_rule = 1000, .max_facts = 1000});
      break;
    }
    case 5: (void)ov::rdf::mapping::parse_obda_mapping(text); break;
    default: (void)ov::rdf::mapping::parse_r2rml_mapping(text); break;
  }
  return 0;
}
