// The fact store with owl:sameAs classes, the rules an ontology implies and
// naive forward chaining to a fixpoint.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ov/rdf/rules/rules.hpp"

namespace ov::rdf::rules {

// ------------------------------------------------------------ the fact store

std::string canonical_term(const RuleEngine& e, const std::string& term) {
  if (e.same_as_parent.empty()) return term;
  const std::string* current = &term;
  for (std::size_t steps = 0;; ++steps) {
    auto it = e.same_as_parent.find(*current);
    if (it == e.same_as_parent.end() || it->second == *current || steps > 10000) return *current;
    current = &it->second;
  }
}

bool add_fact(RuleEngine& e, const std::string& predicate, std::vector<std::string> args, double confidence,
              bool derived) {
  for (auto& a : args) a = canonical_term(e, a);
  bool present = !e.facts_by_predicate[predicate].insert(args).second;
  if (!present) ++e.fact_count;
  FactKey key{predicate, std::move(args)};
  auto it = e.fact_confidence.find(key);
  double old = it == e.fact_confidence.end() ? 0.0 : it->second;
  double c = confidence < 0 ? 0.0 : (confidence > 1 ? 1.0 : confidence);
  double next = std::isnan(c) ? old : std::max(old, c);
  bool raised = next > old + 1e-9;
  if (present && !raised) return false;
  if (it == e.fact_confidence.end()) e.fact_confidence.emplace(key, next);
  else it->second = next;
  if (present) return true;
  if (derived) e.derived_facts.insert(std::move(key));
  return true;
}

bool merge_same_as(RuleEngine& e, const std::string& a, const std::string& b) {
  std::string ra = canonical_term(e, a), rb = canonical_term(e, b);
  if (ra == rb) return false;
  const std::string& small = std::min(ra, rb);
  const std::string& large = std::max(ra, rb);
  e.same_as_parent[large] = small;
  e.same_as_links.emplace(small, large);
  return true;
}

void recanonicalize_facts(RuleEngine& e) {
  decltype(e.facts_by_predicate) facts;
  decltype(e.fact_confidence) confidence;
  decltype(e.derived_facts) derived;
  std::size_t count = 0;
  for (const auto& [p, lists] : e.facts_by_predicate)
    for (const auto& a : lists) {
      std::vector<std::string> canon;
      for (const auto& x : a) canon.push_back(canonical_term(e, x));
      if (facts[p].insert(canon).second) ++count;
      FactKey old{p, a};
      auto it = e.fact_confidence.find(old);
      double conf = it == e.fact_confidence.end() ? 1.0 : it->second;
      FactKey key{p, std::move(canon)};
      auto [slot, fresh] = confidence.try_emplace(key, 0.0);
      if (!std::isnan(conf) && conf > slot->second) slot->second = conf;
      if (e.derived_facts.count(old)) derived.insert(std::move(key));
    }
  e.facts_by_predicate = std::move(facts);
  e.fact_confidence = std::move(confidence);
  e.derived_facts = std::move(derived);
  e.fact_count = count;
}

namespace {

std::string_view predicate_local_name(std::string_view k) {
  while (!k.empty() && k.front() == '<') k.remove_prefix(1);
  while (!k.empty() && k.back() == '>') k.remove_suffix(1);
  auto cut = k.find_last_of("#/");
  if (cut == std::string_view::npos || cut + 1 == k.size()) return k;
  return k.substr(cut + 1);
}

}  // namespace

std::vector<std::string> predicates_matching(const RuleEngine& e, std::string_view p) {
  std::vector<std::string> out;
  bool by_local = p.empty() || p.front() != '<';
  for (const auto& [k, lists] : e.facts_by_predicate)
    if (k == p || (by_local && predicate_local_name(k) == p)) out.push_back(k);
  return out;
}

// ------------------------------------------------------------ ontology rules

RuleList build_ontology_rules(const owl::OwlOntology& o) {
  RuleList out;
  int n = 0;
  auto atom = [](const std::string& p, std::initializer_list<const char*> vars) {
    RuleAtom a{p, {}};
    for (const char* v : vars) a.args.push_back(RuleTerm::var(v));
    return a;
  };
  auto add = [&](const char* family, std::vector<RuleAtom> body, RuleAtom head, double conf) {
    out.push_back({fmt::format("builtin:{}:{}", family, ++n), std::move(body), {std::move(head)}, conf});
  };
  const std::string same = fmt::format("<{}sameAs>", owl::vocab::kOwl);
  for (const auto& a : o.subclass_axioms) {
    if (!a.rhs.is_named() || a.lhs.empty() ||
        std::any_of(a.lhs.begin(), a.lhs.end(), [](const owl::ClassExpr& c) { return !c.is_named(); }))
      continue;
    std::vector<RuleAtom> body;
    for (const auto& c : a.lhs) body.push_back(atom(c.name, {"x"}));
    add("subclass", std::move(body), atom(a.rhs.name, {"x"}), a.confidence);
  }
  for (const auto& a : o.subproperty_axioms) add("subprop", {atom(a.role, {"x", "y"})}, atom(a.super_role, {"x", "y"}), a.confidence);
  for (const auto& [p, c] : o.domain_statements) add("domain", {atom(p, {"x", "y"})}, atom(c, {"x"}), 1.0);
  for (const auto& [p, c] : o.range_statements) add("range", {atom(p, {"x", "y"})}, atom(c, {"y"}), 1.0);
  for (const auto& p : o.symmetric_properties) add("symmetric", {atom(p, {"x", "y"})}, atom(p, {"y", "x"}), 1.0);
  for (const auto& [p, q] : o.inverse_property_pairs) {
    add("inverse", {atom(p, {"x", "y"})}, atom(q, {"y", "x"}), 1.0);
    add("inverse", {atom(q, {"x", "y"})}, atom(p, {"y", "x"}), 1.0);
  }
  for (const auto& a : o.property_chain_axioms) {
    if (a.chain.size() != 2) continue;
    add("chain", {atom(a.chain[0], {"x", "y"}), atom(a.chain[1], {"y", "z"})}, atom(a.super_role, {"x", "z"}),
        a.confidence);
  }
  for (const auto& p : o.functional_properties)
    add("functional", {atom(p, {"x", "y"}), atom(p, {"x", "z"})}, atom(same, {"y", "z"}), 1.0);
  for (const auto& p : o.inverse_functional_properties)
    add("inverse-functional", {atom(p, {"y", "x"}), atom(p, {"z", "x"})}, atom(same, {"y", "z"}), 1.0);
  return out;
}

// ------------------------------------------------------------ forward chaining

namespace {

constexpr std::string_view kSwrlb = "http://www.w3.org/2003/11/swrlb#";

// The local name of a built-in atom's predicate, or none for a fact atom.
std::optional<std::string_view> builtin_name(std::string_view p) {
  if (p.size() >= 6 && p.starts_with("swrlb:")) return p.substr(6);
  while (!p.empty() && p.front() == '<') p.remove_prefix(1);
  while (!p.empty() && p.back() == '>') p.remove_suffix(1);
  if (p.starts_with(kSwrlb)) return p.substr(kSwrlb.size());
  return std::nullopt;
}

bool names_same_as(std::string_view p) {
  if (p == "owl:sameAs" || p == "sameAs") return true;
  while (!p.empty() && p.front() == '<') p.remove_prefix(1);
  while (!p.empty() && p.back() == '>') p.remove_suffix(1);
  return p == "http://www.w3.org/2002/07/owl#sameAs";
}

using Match = std::pair<Bindings, double>;

class Matcher {
 public:
  Matcher(const RuleEngine& e, const Rule& r, std::size_t cap) : e_(e), r_(r), cap_(cap) {}

  ov::Result<std::vector<Match>> run() {
    match(0, 1.0);
    if (over_) return ov::Error(fmt::format("rule {} has more than {} matches in one iteration", r_.name, cap_));
    return std::move(matches_);
  }

 private:
  void match(std::size_t index, double confidence) {
    if (over_) return;
    if (index == r_.body.size()) {
      if (matches_.size() >= cap_) {
        over_ = true;
        return;
      }
      matches_.emplace_back(bindings_, confidence);
      return;
    }
    const RuleAtom& atom = r_.body[index];
    if (auto name = builtin_name(atom.predicate)) {
      auto added = evaluate_builtin(*name, atom.args, bindings_);
      if (!added) return;
      for (const auto& [k, v] : *added) bindings_.emplace(k, v);
      match(index + 1, confidence);
      for (const auto& [k, v] : *added) bindings_.erase(k);
      return;
    }
    std::vector<std::string> consts(atom.args.size());
    for (std::size_t i = 0; i < atom.args.size(); ++i)
      if (!atom.args[i].is_var()) consts[i] = canonical_term(e_, atom.args[i].text);
    // A known first argument: the lists that can agree with it are one run
    // of the ordered set, so the scan starts there and stops after it.
    std::optional<std::string> first;
    if (!atom.args.empty()) {
      if (!atom.args[0].is_var()) first = consts[0];
      else if (auto it = bindings_.find(atom.args[0].text); it != bindings_.end()) first = it->second;
    }
    for (const auto& p : predicates_matching(e_, atom.predicate)) {
      const auto& lists = e_.facts_by_predicate.at(p);
      auto from = first ? lists.lower_bound(std::vector<std::string>{*first}) : lists.begin();
      for (auto it = from; it != lists.end(); ++it) {
        const auto& list = *it;
        if (first && (list.empty() || list[0] != *first)) break;
        if (list.size() != atom.args.size()) continue;
        std::vector<std::string> made;
        bool ok = true;
        for (std::size_t i = 0; i < list.size() && ok; ++i) {
          const RuleTerm& t = atom.args[i];
          if (!t.is_var()) {
            ok = consts[i] == list[i];
          } else if (auto it = bindings_.find(t.text); it != bindings_.end()) {
            ok = it->second == list[i];
          } else {
            bindings_.emplace(t.text, list[i]);
            made.push_back(t.text);
          }
        }
        if (ok) {
          auto c = e_.fact_confidence.find(FactKey{p, list});
          match(index + 1, confidence * (c == e_.fact_confidence.end() ? 1.0 : c->second));
        }
        for (const auto& v : made) bindings_.erase(v);
        if (over_) return;
      }
    }
  }

  const RuleEngine& e_;
  const Rule& r_;
  std::size_t cap_;
  Bindings bindings_;
  std::vector<Match> matches_;
  bool over_ = false;
};

std::vector<RuleFact> sorted_facts(const RuleEngine& e, bool derived_only) {
  std::vector<RuleFact> out;
  for (const auto& [p, lists] : e.facts_by_predicate)
    for (const auto& a : lists) {
      FactKey key{p, a};
      if (derived_only && !e.derived_facts.count(key)) continue;
      auto it = e.fact_confidence.find(key);
      out.push_back({p, a, it == e.fact_confidence.end() ? 1.0 : it->second});
    }
  std::sort(out.begin(), out.end(), [](const RuleFact& x, const RuleFact& y) {
    if (x.predicate != y.predicate) return x.predicate < y.predicate;
    return x.args < y.args;
  });
  return out;
}

}  // namespace

RuleLimits configured_rule_limits() {
  const auto& o = reasoning_options();
  return {o.rule_max_matches, o.rule_max_facts};
}

ov::Result<ForwardChainResult> run_forward_chaining(const owl::OwlOntology& o, const std::vector<RuleFact>& facts,
                                                    const RuleList& user_rules, const RuleLimits& limits) {
  RuleEngine e;
  auto check_facts = [&]() -> ov::Status {
    if (e.fact_count > limits.max_facts)
      return ov::Error(fmt::format("a rule run holds more than {} facts", limits.max_facts));
    return {};
  };
  for (const auto& f : facts) add_fact(e, f.predicate, f.args, f.confidence, false);
  OV_TRY(check_facts());
  for (const auto& [a, b] : o.same_individual_pairs) merge_same_as(e, a, b);
  e.different_pairs = o.different_individual_pairs;
  if (!o.same_individual_pairs.empty()) recanonicalize_facts(e);

  RuleList rules = build_ontology_rules(o);
  rules.insert(rules.end(), user_rules.begin(), user_rules.end());

  ForwardChainResult out;
  for (std::size_t iteration = 0; iteration < kMaxRuleIterations; ++iteration) {
    out.iterations = iteration + 1;
    std::size_t links_before = e.same_as_links.size();
    bool changed = false;
    for (const auto& rule : rules) {
      OV_ASSIGN_OR_RETURN(auto matches, Matcher(e, rule, limits.max_matches_per_rule).run());
      for (const auto& [bindings, match_conf] : matches) {
        double c = rule.confidence * match_conf;
        if (c < 0) c = 0;
        if (c > 1) c = 1;
        for (const auto& head : rule.head) {
          std::vector<std::string> args;
          bool complete = true;
          for (const auto& t : head.args) {
            if (!t.is_var()) {
              args.push_back(canonical_term(e, t.text));
            } else if (auto it = bindings.find(t.text); it != bindings.end()) {
              args.push_back(it->second);
            } else {
              complete = false;
              break;
            }
          }
          if (!complete) continue;
          if (names_same_as(head.predicate) && args.size() == 2) {
            changed |= merge_same_as(e, args[0], args[1]);
          } else {
            changed |= add_fact(e, head.predicate, std::move(args), c, true);
          }
        }
        OV_TRY(check_facts());
      }
    }
    if (e.same_as_links.size() != links_before) {
      recanonicalize_facts(e);
      continue;
    }
    if (!changed) break;
  }

  e.conflicts.clear();
  for (const auto& [a, b] : e.different_pairs)
    if (canonical_term(e, a) == canonical_term(e, b))
      e.conflicts.push_back(fmt::format("owl:sameAs derived over owl:differentFrom pair: {} = {}", a, b));
  out.facts = sorted_facts(e, false);
  out.derived = sorted_facts(e, true);
  out.same_as.assign(e.same_as_links.begin(), e.same_as_links.end());
  out.conflicts = e.conflicts;
  out.consistent = out.conflicts.empty();
  return out;
}

}  // namespace ov::rdf::rules
