// The rule notation: name, body, implication, head, confidence suffix.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "ov/rdf/rules/rules.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf::rules {

namespace {

std::string_view trim(std::string_view s) { return ov::util::trim_unicode_ws(s); }

constexpr std::string_view kAnd = "\u2227";
constexpr std::string_view kDoubleArrow = "\u21d2";

}  // namespace

ov::Result<RuleTerm> parse_rule_term(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return ov::Error("empty term");
  if (t.front() == '"') {
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return RuleTerm::constant(std::string(t));
  }
  if (t.front() == '<' && t.back() == '>') return RuleTerm::constant(std::string(t));
  if (t.front() == '?') return RuleTerm::var(std::string(t.substr(1)));
  if (parse_rule_number(t)) return RuleTerm::constant(std::string(t));
  return RuleTerm::var(std::string(t));
}

ov::Result<RuleAtom> parse_atom(std::string_view text) {
  auto open = text.find('(');
  if (open == std::string_view::npos) return ov::Error(fmt::format("atom missing '(': {}", text));
  if (text.empty() || text.back() != ')') return ov::Error(fmt::format("atom missing ')': {}", text));
  RuleAtom atom;
  atom.predicate = std::string(trim(text.substr(0, open)));
  std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  if (trim(inner).empty()) return ov::Error(fmt::format("atom has no arguments: {}", text));
  std::size_t start = 0;
  while (true) {
    auto comma = inner.find(',', start);
    auto piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    OV_ASSIGN_OR_RETURN(auto term, parse_rule_term(piece));
    atom.args.push_back(std::move(term));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return atom;
}

ov::Result<std::vector<RuleAtom>> parse_atom_list(std::string_view text) {
  std::vector<RuleAtom> out;
  std::string piece;
  int depth = 0;
  auto flush = [&]() -> ov::Status {
    std::string_view p = trim(piece);
    if (!p.empty()) {
      OV_ASSIGN_OR_RETURN(auto atom, parse_atom(p));
      out.push_back(std::move(atom));
    }
    piece.clear();
    return {};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (depth == 0 && (c == ',' || c == '&' || c == '^')) {
      OV_TRY(flush());
      continue;
    }
    if (depth == 0 && text.substr(i).starts_with(kAnd)) {
      OV_TRY(flush());
      i += kAnd.size() - 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    piece.push_back(c);
  }
  OV_TRY(flush());
  return out;
}

std::string default_rule_name(std::string_view predicate) {
  while (!predicate.empty() && predicate.front() == '<') predicate.remove_prefix(1);
  while (!predicate.empty() && predicate.back() == '>') predicate.remove_suffix(1);
  return fmt::format("rule:{}", predicate);
}

ov::Result<Rule> parse_rule(std::string_view received) {
  std::string_view text = trim(received);
  if (text.empty()) return ov::Error("empty rule");
  Rule rule;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    if (auto c = parse_rule_number(trim(text.substr(at + 1)))) {
      text = trim(text.substr(0, at));
      rule.confidence = *c < 0 ? 0.0 : (*c > 1 ? 1.0 : *c);
    }
  }
  std::optional<std::string> name;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view before = text.substr(0, colon);
    bool arrow = colon + 1 < text.size() && text[colon + 1] == '-';
    if (before.find_first_of("(<") == std::string_view::npos && !arrow && !trim(before).empty()) {
      name = std::string(trim(before));
      text = trim(text.substr(colon + 1));
    }
  }
  std::string_view op;
  std::size_t at = std::string_view::npos;
  for (std::string_view candidate : {std::string_view("->"), std::string_view("=>"), kDoubleArrow, std::string_view(":-")}) {
    if ((at = text.find(candidate)) != std::string_view::npos) {
      op = candidate;
      break;
    }
  }
  if (at == std::string_view::npos) return ov::Error(fmt::format("rule has no implication (-> / => / :-): {}", text));
  OV_ASSIGN_OR_RETURN(auto left, parse_atom_list(text.substr(0, at)));
  OV_ASSIGN_OR_RETURN(auto right, parse_atom_list(text.substr(at + op.size())));
  if (op == ":-") {
    rule.head = std::move(left);
    rule.body = std::move(right);
  } else {
    rule.body = std::move(left);
    rule.head = std::move(right);
  }
  if (rule.head.empty()) return ov::Error(fmt::format("rule has no head: {}", received));
  rule.name = name ? *name : default_rule_name(rule.head.front().predicate);
  std::set<std::string> bound;
  for (const auto& a : rule.body)
    for (const auto& t : a.args)
      if (t.is_var()) bound.insert(t.text);
  for (const auto& a : rule.head)
    for (const auto& t : a.args)
      if (t.is_var() && !bound.count(t.text))
        return ov::Error(fmt::format("unsafe rule: head var ?{} not in body: {}", t.text, received));
  return rule;
}

bool remove_rules_named(RuleList& list, const std::string& name) {
  return std::erase_if(list, [&](const Rule& r) { return r.name == name; }) > 0;
}

ov::Result<std::string> add_rule(RuleList& list, std::string_view text) {
  OV_ASSIGN_OR_RETURN(auto rule, parse_rule(text));
  remove_rules_named(list, rule.name);
  list.push_back(std::move(rule));
  return list.back().name;
}

std::vector<std::string> rule_names(const RuleList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

}  // namespace ov::rdf::rules
