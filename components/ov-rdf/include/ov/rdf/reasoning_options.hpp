// Bounds of reasoning work that client data can make grow, set once at
// start-up from the server's settings (the defaults are the behaviour with
// no setting). The reasoners never read the environment.
#pragma once

#include <cstddef>

namespace ov::rdf {

struct ReasoningOptions {
  std::size_t rule_max_matches = 2'000'000;  // ORVANE_RULE_MAX_MATCHES: matches of one rule in one iteration
  std::size_t rule_max_facts = 5'000'000;    // ORVANE_RULE_MAX_FACTS: facts one rule run holds
  std::size_t explanation_nodes = 10'000;    // ORVANE_EXPLAIN_MAX_NODES: nodes of one explanation tree
  // ORVANE_OWL_MAX_SUBSUMPTIONS: subsumptions and role links one
  // classification stores; each costs a few hundred bytes, and a subclass
  // chain of n classes stores n²/2 of them.
  std::size_t owl_max_subsumptions = 4'000'000;
};

// Replaces the options; not synchronised with running reasoners.
void set_reasoning_options(ReasoningOptions options);
const ReasoningOptions& reasoning_options();

}  // namespace ov::rdf
