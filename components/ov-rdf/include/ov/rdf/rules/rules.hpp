// User rules in a small Horn-clause notation, the forward-chaining engine
// that runs them with the rules an ontology implies, SWRL built-ins, and
// the rule run over a graph view. Everything is text: an IRI is "<iri>", a
// blank node "_:label", a literal its lexical form alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/rdf/owl/ontology.hpp"
#include "ov/rdf/reasoning_options.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf::rules {

// ---- the rule language

struct RuleTerm {
  enum class Kind : std::uint8_t { Var, Const };
  Kind kind = Kind::Var;
  std::string text;  // variable name (no '?') or constant text
  static RuleTerm var(std::string n) { return {Kind::Var, std::move(n)}; }
  static RuleTerm constant(std::string t) { return {Kind::Const, std::move(t)}; }
  bool is_var() const { return kind == Kind::Var; }
  friend bool operator==(const RuleTerm&, const RuleTerm&) = default;
};
struct RuleAtom {
  std::string predicate;
  std::vector<RuleTerm> args;
  friend bool operator==(const RuleAtom&, const RuleAtom&) = default;
};
struct Rule {
  std::string name;
  std::vector<RuleAtom> body;
  std::vector<RuleAtom> head;
  double confidence = 1.0;
};
struct RuleFact {
  std::string predicate;
  std::vector<std::string> args;
  double confidence = 1.0;
  friend bool operator==(const RuleFact&, const RuleFact&) = default;
};

ov::Result<Rule> parse_rule(std::string_view text);
ov::Result<std::vector<RuleAtom>> parse_atom_list(std::string_view text);
ov::Result<RuleAtom> parse_atom(std::string_view text);
ov::Result<RuleTerm> parse_rule_term(std::string_view text);
std::string default_rule_name(std::string_view predicate);

using RuleList = std::vector<Rule>;
// The rule's name; a rule of the same name is replaced and the new one goes last.
ov::Result<std::string> add_rule(RuleList& list, std::string_view text);
bool remove_rules_named(RuleList& list, const std::string& name);
std::vector<std::string> rule_names(const RuleList& list);

// ---- SWRL built-ins

using Bindings = std::unordered_map<std::string, std::string>;
using NewBindings = std::vector<std::pair<std::string, std::string>>;

std::optional<double> parse_rule_number(std::string_view text);
std::string format_rule_number(double x);
std::optional<std::string> resolve_rule_term(const RuleTerm& t, const Bindings& b);
// None when the built-in fails; else the bindings it adds (at most one).
std::optional<NewBindings> evaluate_builtin(std::string_view name, const std::vector<RuleTerm>& args,
                                            const Bindings& b);

// ---- the fact store

using FactKey = std::pair<std::string, std::vector<std::string>>;

struct RuleEngine {
  std::vector<owl::TextPair> different_pairs;
  std::vector<std::string> conflicts;
  std::unordered_map<std::string, std::set<std::vector<std::string>>> facts_by_predicate;
  std::map<FactKey, double> fact_confidence;
  std::unordered_map<std::string, std::string> same_as_parent;
  std::set<FactKey> derived_facts;
  std::set<owl::TextPair> same_as_links;
  std::size_t fact_count = 0;
};

bool add_fact(RuleEngine& e, const std::string& predicate, std::vector<std::string> args, double confidence,
              bool derived);
std::string canonical_term(const RuleEngine& e, const std::string& term);
bool merge_same_as(RuleEngine& e, const std::string& a, const std::string& b);
void recanonicalize_facts(RuleEngine& e);
std::vector<std::string> predicates_matching(const RuleEngine& e, std::string_view predicate);

// ---- rules from the ontology and the engine

RuleList build_ontology_rules(const owl::OwlOntology& o);

// Bounds of one run: matches of one rule in one iteration, stored facts.
struct RuleLimits {
  std::size_t max_matches_per_rule = ReasoningOptions{}.rule_max_matches;
  std::size_t max_facts = ReasoningOptions{}.rule_max_facts;
};
// The bounds set at start-up.
RuleLimits configured_rule_limits();
inline constexpr std::size_t kMaxRuleIterations = 10000;

struct ForwardChainResult {
  std::vector<RuleFact> facts;
  std::vector<RuleFact> derived;
  std::vector<owl::TextPair> same_as;
  std::vector<std::string> conflicts;
  bool consistent = true;
  std::size_t iterations = 0;
};

// Fails only when a bound of `limits` is passed.
ov::Result<ForwardChainResult> run_forward_chaining(const owl::OwlOntology& o, const std::vector<RuleFact>& facts,
                                                    const RuleList& user_rules,
                                                    const RuleLimits& limits = configured_rule_limits());

// ---- the rule run

struct RunRulesParams {
  std::string ontology_ttl;
  std::vector<std::string> rules;
  std::optional<std::string> query_predicate;
  double min_confidence = 0.0;
  bool derived_only = false;
};
struct RuleFactRow {
  std::string predicate;
  std::vector<std::string> args;
  double confidence = 1.0;
  bool derived = false;
};
struct RunRulesResult {
  std::vector<RuleFactRow> facts;
  std::vector<owl::TextPair> same_as;
  bool consistent = true;
  std::vector<std::string> conflicts;
  std::vector<std::string> registered_rules;
};

std::vector<RuleFact> triples_to_rule_facts(const std::vector<RdfTriple>& triples);
ov::Result<RunRulesResult> run_rules(const ov::core::GraphView& v, const RunRulesParams& p,
                                     const RuleLimits& limits = configured_rule_limits());

}  // namespace ov::rdf::rules
