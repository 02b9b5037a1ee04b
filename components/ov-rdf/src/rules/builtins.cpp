// SWRL built-ins over texts: numbers live only while a built-in runs.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>


#include "ov/rdf/rules/rules.hpp"
#include "ov/util/text.hpp"
#include "../unicode_case.hpp"

namespace ov::rdf::rules {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with an optional point and fraction (one digit at least),
// optional exponent; or inf / infinity / nan in any case.
bool number_grammar(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word = ov::util::ascii_lower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_rule_number(std::string_view text) {
  if (!number_grammar(text)) return std::nullopt;
  std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

std::string format_rule_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == std::trunc(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<std::int64_t>(x));
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? end : buf);
}

std::optional<std::string> resolve_rule_term(const RuleTerm& t, const Bindings& b) {
  if (!t.is_var()) return t.text;
  auto it = b.find(t.text);
  if (it == b.end()) return std::nullopt;
  return it->second;
}

namespace {

std::optional<NewBindings> bind_number_result(const RuleTerm& first, double x, const Bindings& b) {
  if (first.is_var() && !b.count(first.text)) return NewBindings{{first.text, format_rule_number(x)}};
  auto t = resolve_rule_term(first, b);
  auto v = parse_rule_number(*t);
  if (!v || !(std::fabs(*v - x) < 1e-9)) return std::nullopt;
  return NewBindings{};
}

std::optional<NewBindings> bind_text_result(const RuleTerm& first, const std::string& s, const Bindings& b) {
  if (first.is_var() && !b.count(first.text)) return NewBindings{{first.text, s}};
  if (*resolve_rule_term(first, b) != s) return std::nullopt;
  return NewBindings{};
}

std::optional<double> number_arg(const std::vector<RuleTerm>& args, std::size_t i, const Bindings& b) {
  if (i >= args.size()) return std::nullopt;
  auto t = resolve_rule_term(args[i], b);
  if (!t) return std::nullopt;
  return parse_rule_number(*t);
}

std::optional<NewBindings> holds(bool h) { return h ? std::optional<NewBindings>(NewBindings{}) : std::nullopt; }

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}


}  // namespace

std::optional<NewBindings> evaluate_builtin(std::string_view name, const std::vector<RuleTerm>& args,
                                            const Bindings& b) {
  using Cmp = std::function<bool(double, double)>;
  static const std::pair<std::string_view, Cmp> comparisons[] = {
      {"lessThan", std::less<double>()},
      {"lessThanOrEqual", std::less_equal<double>()},
      {"greaterThan", std::greater<double>()},
      {"greaterThanOrEqual", std::greater_equal<double>()},
  };
  for (const auto& [n, cmp] : comparisons) {
    if (name != n) continue;
    auto x = number_arg(args, 0, b);
    if (!x || args.size() < 2) return std::nullopt;
    auto y = number_arg(args, 1, b);
    if (!y) return std::nullopt;
    return holds(cmp(*x, *y));
  }
  if (name == "equal" || name == "notEqual") {
    if (args.size() < 2) return std::nullopt;
    auto x = resolve_rule_term(args[0], b), y = resolve_rule_term(args[1], b);
    if (!x || !y) return std::nullopt;
    auto nx = parse_rule_number(*x), ny = parse_rule_number(*y);
    bool same = nx && ny ? std::fabs(*nx - *ny) < 1e-9 : *x == *y;
    return holds(name == "equal" ? same : !same);
  }
  if (name == "add" || name == "subtract" || name == "multiply" || name == "divide") {
    std::vector<double> ops;
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto v = number_arg(args, i, b);
      if (!v) return std::nullopt;
      ops.push_back(*v);
    }
    if (ops.empty()) return std::nullopt;
    double r = 0;
    if (name == "add") {
      for (double v : ops) r += v;
    } else if (name == "multiply") {
      r = 1;
      for (double v : ops) r *= v;
    } else if (name == "subtract") {
      if (ops.size() != 2) return std::nullopt;
      r = ops[0] - ops[1];
    } else {
      if (ops.size() != 2 || ops[1] == 0.0) return std::nullopt;
      r = ops[0] / ops[1];
    }
    return bind_number_result(args[0], r, b);
  }
  if (name == "stringConcat") {
    std::string joined;
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto t = resolve_rule_term(args[i], b);
      if (!t) return std::nullopt;
      joined += *t;
    }
    return bind_text_result(args[0], joined, b);
  }
  if (name == "stringLength" || name == "upperCase" || name == "lowerCase") {
    if (args.size() < 2) return std::nullopt;
    auto t = resolve_rule_term(args[1], b);
    if (!t) return std::nullopt;
    if (name == "stringLength") return bind_number_result(args[0], double(scalar_count(*t)), b);
    return bind_text_result(args[0], ov::rdf::unicode_case(*t, name == "upperCase"), b);
  }
  if (name == "contains" || name == "startsWith" || name == "endsWith") {
    if (args.size() < 2) return std::nullopt;
    auto x = resolve_rule_term(args[0], b), y = resolve_rule_term(args[1], b);
    if (!x || !y) return std::nullopt;
    if (name == "contains") return holds(x->find(*y) != std::string::npos);
    if (name == "startsWith") return holds(x->starts_with(*y));
    return holds(x->ends_with(*y));
  }
  return std::nullopt;
}

}  // namespace ov::rdf::rules
