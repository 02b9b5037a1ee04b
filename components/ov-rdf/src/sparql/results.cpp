#include "ov/rdf/sparql/results.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ov/codec/json.hpp"
#include "ov/util/float_text.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf::sparql {

SparqlNamingOptions sparql_naming_options(std::string_view base, std::string_view convention) {
  SparqlNamingOptions o;
  if (base.empty()) return o;
  o.base_iri = std::string(base);
  o.camel_case_types = convention.size() == 5 && ov::util::ascii_lower(convention) == "camel";
  return o;
}

namespace {
std::string spaces_to_underscores(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// Each run of alphabetic characters: first upper-cased, the rest lower-cased.
std::string camel_words(const std::string& s) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(s);
  icu::UnicodeString out;
  int32_t i = 0;
  while (i < in.length()) {
    UChar32 c = in.char32At(i);
    if (!u_isUAlphabetic(c)) {
      out.append(c);
      i += U16_LENGTH(c);
      continue;
    }
    int32_t start = i;
    i += U16_LENGTH(c);
    while (i < in.length() && u_isUAlphabetic(in.char32At(i))) i += U16_LENGTH(in.char32At(i));
    icu::UnicodeString first(in, start, U16_LENGTH(c));
    icu::UnicodeString rest(in, start + U16_LENGTH(c), i - start - U16_LENGTH(c));
    out.append(first.toUpper(icu::Locale::getRoot()));
    out.append(rest.toLower(icu::Locale::getRoot()));
  }
  std::string r;
  out.toUTF8String(r);
  return r;
}
}  // namespace

std::string mint_node_iri(const SparqlNamingOptions& o, std::string_view id) {
  if (!o.base_iri) return std::string(id);
  if ((!id.empty() && id[0] == '<') || (id.size() >= 2 && id.substr(0, 2) == "_:")) return std::string(id);
  return "<" + *o.base_iri + spaces_to_underscores(id) + ">";
}

std::optional<std::string> mint_class_iri(const SparqlNamingOptions& o, std::string_view name) {
  if (!o.base_iri) return std::nullopt;
  std::string n = spaces_to_underscores(name);
  if (o.camel_case_types) {
    n = camel_words(n);
    std::erase(n, '_');
  }
  return "<" + *o.base_iri + n + ">";
}

std::string predicate_text(const SparqlNamingOptions& o, std::string_view name) {
  if (!o.base_iri) return std::string(name);
  if (name.find("://") != std::string_view::npos || name.substr(0, 4) == "urn:") return std::string(name);
  return *o.base_iri + std::string(name);
}

std::optional<std::string> property_value_text(const ov::types::Value& v) {
  switch (v.kind()) {
    case ov::types::Value::Kind::Bool: return v.as_bool() ? "true" : "false";
    case ov::types::Value::Kind::UInt: return std::to_string(v.as_uint());
    case ov::types::Value::Kind::Int: return std::to_string(v.as_int());
    case ov::types::Value::Kind::Float: {
      std::string t = ov::util::shortest_chars(v.as_float());
      if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
      return t;
    }
    case ov::types::Value::Kind::String: return v.as_string();
    case ov::types::Value::Kind::Object:
      if (const auto* s = v.find("value"); s && s->is_string()) return s->as_string();
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<RdfTerm> parse_resource_text(std::string_view text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
    std::string inner(text.substr(1, text.size() - 2));
    if (!check_absolute_iri(inner).ok()) return std::nullopt;
    return RdfTerm::iri_unchecked(std::move(inner));
  }
  if (text.size() >= 2 && text.substr(0, 2) == "_:") {
    std::string label(text.substr(2));
    if (!check_blank_label(label).ok()) return std::nullopt;
    return RdfTerm::blank_unchecked(std::move(label));
  }
  return std::nullopt;
}

SelectAnswer sparql_outcome_to_solutions(SparqlOutcome outcome) {
  if (auto* s = std::get_if<SelectAnswer>(&outcome)) return std::move(*s);
  SelectAnswer out;
  if (auto* a = std::get_if<AskAnswer>(&outcome)) {
    out.vars = {"ask"};
    out.solutions.push_back({{"ask", SolutionValue::literal(a->value ? "true" : "false")}});
    return out;
  }
  out.vars = {"subject", "predicate", "object"};
  for (const auto& t : std::get<GraphAnswer>(outcome).triples) {
    SolutionMapping m;
    m.emplace("subject", SolutionValue::term(term_text(t.subject)));
    m.emplace("predicate", SolutionValue::term(term_text(t.predicate)));
    m.emplace("object", SolutionValue::literal(term_text(t.object)));
    out.solutions.push_back(std::move(m));
  }
  return out;
}

SparqlTable solutions_to_table(const std::vector<std::string>& vars, const Solutions& solutions) {
  SparqlTable t;
  t.vars = vars;
  t.rows.reserve(solutions.size());
  for (const auto& s : solutions) {
    std::vector<std::optional<std::string>> row;
    row.reserve(vars.size());
    for (const auto& v : vars) {
      auto it = s.find(v);
      row.push_back(it == s.end() ? std::nullopt : std::optional<std::string>(it->second.text));
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

std::optional<double> parse_sparql_number(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  std::string_view word = t.substr(i);
  std::string lw = ov::util::ascii_lower(word);
  if (lw == "inf" || lw == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lw == "nan") return std::nan("");
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  bool mant = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mant = digits() || mant;
  }
  if (!mant) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  std::string copy(t);
  return std::strtod(copy.c_str(), nullptr);
}

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return "0";
  if (std::trunc(v) == v) return fmt::format("{:.0f}", v);
  std::string t = ov::util::fixed_point_text(ov::util::shortest_digits(v));
  return t;
}

std::uint64_t random_u64() {
  static std::atomic<std::uint64_t> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::uint64_t t = ns > 0 ? std::uint64_t(ns) : 0;
  std::uint64_t c = counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
  std::uint64_t x = t ^ c;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

std::string uuid_text() {
  std::uint8_t b[16];
  std::uint64_t a = random_u64(), c = random_u64();
  for (int i = 0; i < 8; ++i) {
    b[i] = std::uint8_t(a >> (56 - 8 * i));
    b[8 + i] = std::uint8_t(c >> (56 - 8 * i));
  }
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace ov::rdf::sparql
