// Expression values, truth values and the built-in functions. Values are
// texts with a kind; numbers are doubles read and written only through
// parse_sparql_number / format_number; no error ever stops a query.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/sparql/geosparql.hpp"
#include "ov/util/text.hpp"
#include "../unicode_case.hpp"

namespace ov::rdf::sparql {
namespace {

using V = std::optional<SolutionValue>;

std::optional<std::string> text_of(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s) {
  auto v = eval_expression(ev, e, s);
  if (!v) return std::nullopt;
  return std::move(v->text);
}
std::optional<double> number_of(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s) {
  auto t = text_of(ev, e, s);
  if (!t) return std::nullopt;
  return parse_sparql_number(*t);
}
V lit(std::string t) { return SolutionValue::literal(std::move(t)); }
V num(double d) { return lit(format_number(d)); }
V boolean(Truth t) {
  if (t == Truth::Error) return std::nullopt;
  return lit(t == Truth::True ? "true" : "false");
}

// Characters of a UTF-8 text (scalar values), for SUBSTR and STRLEN.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : ov::util::decode_utf8(s, i, c);
    if (n == 0) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// A whole-number position from a double: truncated toward zero, NaN as
// `nan_as`, saturating instead of overflowing.
std::size_t saturate(double d, std::size_t nan_as) {
  if (std::isnan(d)) return nan_as;
  d = std::trunc(d);
  if (d <= 0) return 0;
  if (d >= double(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return std::size_t(d);
}


std::optional<std::string> digest_hex(const char* algo, const std::string& s) {
  const EVP_MD* md = EVP_get_digestbyname(algo);
  if (!md) return std::nullopt;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), buf, &len, md, nullptr) != 1) return std::nullopt;
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", buf[i]);
  return out;
}

// Regular expressions: UTF mode, bounded match work, bounded pattern size.
constexpr std::size_t kMaxPatternBytes = 4096;
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

struct Regex {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Regex() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

bool compile(Regex& r, std::string pattern, const std::optional<std::string>& flags) {
  if (flags && flags->find('i') != std::string::npos) pattern = "(?i)" + pattern;
  if (pattern.size() > kMaxPatternBytes) return false;
  int err = 0;
  PCRE2_SIZE off = 0;
  r.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &off, nullptr);
  if (!r.code) return false;
  r.mctx = pcre2_match_context_create(nullptr);
  if (!r.mctx) return false;
  pcre2_set_match_limit(r.mctx, kMatchLimit);
  pcre2_set_depth_limit(r.mctx, kDepthLimit);
  return true;
}

Truth regex_match(const std::string& text, const std::string& pattern, const std::optional<std::string>& flags) {
  Regex r;
  if (!compile(r, pattern, flags)) return Truth::Error;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(r.code, nullptr);
  int rc = pcre2_match(r.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, r.mctx);
  pcre2_match_data_free(md);
  if (rc >= 0) return Truth::True;
  if (rc == PCRE2_ERROR_NOMATCH) return Truth::False;
  return Truth::Error;  // a limit hit or bad input
}

std::optional<std::string> regex_replace(const std::string& text, const std::string& pattern,
                                         const std::string& replacement, const std::optional<std::string>& flags) {
  Regex r;
  if (!compile(r, pattern, flags)) return std::nullopt;
  std::string out(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(r.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, r.mctx,
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.resize(len);
  }
  return std::nullopt;
}

struct DateTimeParts {
  std::int64_t year = 0;
  std::uint32_t month = 0, day = 0, hours = 0, minutes = 0;
  double seconds = 0;
  std::string timezone;
};

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ov::util::parse_unsigned_decimal(s);
  if (!u || s.empty() || s[0] == '+') return std::nullopt;
  if (!neg && *u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (neg && *u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  return neg ? std::int64_t(0 - *u) : std::int64_t(*u);
}
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto u = ov::util::parse_unsigned_decimal(s);
  if (!u || *u > UINT32_MAX) return std::nullopt;
  return std::uint32_t(*u);
}

std::vector<std::string_view> split(std::string_view s, char c) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find(c, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::optional<DateTimeParts> parse_datetime(std::string_view text) {
  text = ov::util::trim_unicode_ws(text);
  bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  std::size_t t = text.find('T');
  std::string_view date = text.substr(0, t);
  auto pieces = split(date, '-');
  if (pieces.size() < 3 || pieces[0].empty()) return std::nullopt;
  DateTimeParts d;
  auto y = parse_i64(pieces[0]);
  auto mo = parse_u32(pieces[1]);
  auto da = parse_u32(pieces[2]);
  if (!y || !mo || !da) return std::nullopt;
  d.year = neg ? -*y : *y;
  d.month = *mo;
  d.day = *da;
  if (t == std::string_view::npos) return d;
  std::string_view time = text.substr(t + 1);
  std::size_t tz = time.find_first_of("Z+");
  if (tz == std::string_view::npos) tz = time.rfind('-');
  if (tz != std::string_view::npos) {
    d.timezone = std::string(time.substr(tz));
    time = time.substr(0, tz);
  }
  auto hms = split(time, ':');
  if (hms.size() < 2) return std::nullopt;
  auto h = parse_u32(hms[0]);
  auto mi = parse_u32(hms[1]);
  if (!h || !mi) return std::nullopt;
  d.hours = *h;
  d.minutes = *mi;
  if (hms.size() > 2) {
    auto s = parse_sparql_number(hms[2]);
    if (!s) return std::nullopt;
    d.seconds = *s;
  }
  return d;
}

std::string timezone_duration(const std::string& tz) {
  if (tz.empty() || tz == "Z" || (tz[0] != '+' && tz[0] != '-')) return "PT0S";
  std::string sign = tz[0] == '-' ? "-" : "";
  auto parts = split(std::string_view(tz).substr(1), ':');
  std::int64_t h = parts.size() > 0 ? parse_i64(parts[0]).value_or(0) : 0;
  std::int64_t m = parts.size() > 1 ? parse_i64(parts[1]).value_or(0) : 0;
  std::string out = sign + "PT";
  if (h != 0) out += std::to_string(h) + "H";
  if (m != 0) out += std::to_string(m) + "M";
  if (h == 0 && m == 0) out += "0S";
  return out;
}

std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  std::chrono::sys_days days{std::chrono::days(secs / 86400)};
  std::chrono::year_month_day ymd(days);
  std::int64_t rem = secs % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), rem / 3600, (rem / 60) % 60, rem % 60);
}

std::string quote_component(const SolutionValue& v) {
  if (v.kind == ValueKind::Term) return v.text;
  std::string out = "\"";
  std::size_t i = 0;
  while (i < v.text.size()) {
    unsigned char c = static_cast<unsigned char>(v.text[i]);
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case 0: out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", unsigned(c));
      ++i;
      continue;
    }
    out.push_back(char(c));
    ++i;
  }
  return out + "\"";
}

V triple_component(const V& v, std::size_t index) {
  if (!v || v->kind != ValueKind::Term || v->text.size() < 4 || v->text.substr(0, 2) != "<<" ||
      v->text.substr(v->text.size() - 2) != ">>")
    return std::nullopt;
  std::string_view inner = ov::util::trim_unicode_ws(std::string_view(v->text).substr(2, v->text.size() - 4));
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < inner.size()) {
    while (i < inner.size()) {
      char32_t c = 0;
      std::size_t n = static_cast<unsigned char>(inner[i]) < 0x80 ? (c = char32_t(inner[i]), 1)
                                                                  : ov::util::decode_utf8(inner, i, c);
      if (n == 0 || !ov::util::is_unicode_space(c)) break;
      i += n;
    }
    std::size_t start = i;
    while (i < inner.size()) {
      char32_t c = 0;
      std::size_t n = static_cast<unsigned char>(inner[i]) < 0x80 ? (c = char32_t(inner[i]), 1)
                                                                  : ov::util::decode_utf8(inner, i, c);
      if (n == 0) n = 1;
      if (ov::util::is_unicode_space(c)) break;
      i += n;
    }
    if (i > start) tokens.push_back(inner.substr(start, i - start));
  }
  if (index >= tokens.size()) return std::nullopt;
  std::string_view tok = tokens[index];
  if (tok[0] == '<' || (tok.size() > 1 && tok.substr(0, 2) == "_:")) return SolutionValue::term(std::string(tok));
  while (!tok.empty() && tok.front() == '"') tok.remove_prefix(1);
  while (!tok.empty() && tok.back() == '"') tok.remove_suffix(1);
  return lit(std::string(tok));
}

std::string datatype_of(const SolutionValue& v) {
  if (v.kind == ValueKind::Term) return "<http://www.w3.org/2001/XMLSchema#anyURI>";
  std::string_view t = v.text;
  std::string_view digits = t.substr(!t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0);
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits && parse_i64(t)) return "<http://www.w3.org/2001/XMLSchema#integer>";
  if (parse_sparql_number(t)) return "<http://www.w3.org/2001/XMLSchema#decimal>";
  return "<http://www.w3.org/2001/XMLSchema#string>";
}

std::string encode_for_uri(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(char(c));
    else
      out += fmt::format("%{:02X}", unsigned(c));
  }
  return out;
}

// The local name of a GeoSPARQL function IRI, or none for any other IRI.
std::optional<std::string_view> geof_local_name(const std::string& iri) {
  if (!iri.starts_with(GEOF_NAMESPACE)) return std::nullopt;
  return std::string_view(iri).substr(GEOF_NAMESPACE.size());
}

Truth call_boolean_builtin(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s);

V call_builtin(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s) {
  const auto& a = e.args;
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= a.size()) return std::nullopt;
    return text_of(ev, a[i], s);
  };
  auto number = [&](std::size_t i) -> std::optional<double> {
    if (i >= a.size()) return std::nullopt;
    return number_of(ev, a[i], s);
  };
  auto value = [&](std::size_t i) -> V {
    if (i >= a.size()) return std::nullopt;
    return eval_expression(ev, a[i], s);
  };
  if (e.kind == Expr::Kind::Function) {
    // No casts: only GeoSPARQL function IRIs have a value.
    auto local = geof_local_name(e.name);
    if (!local) return std::nullopt;
    if (*local == "buffer") {
      auto geometry = text(0);
      if (!geometry) return std::nullopt;
      auto radius = number(1);
      if (!radius) return std::nullopt;
      if (a.size() > 2) (void)value(2);
      auto wkt = geof_buffer(*geometry, *radius);
      if (!wkt) return std::nullopt;
      return lit(std::move(*wkt));
    }
    if (*local == "distance") {
      auto x = text(0);
      if (!x) return std::nullopt;
      auto y = text(1);
      if (!y) return std::nullopt;
      auto units = text(2);
      auto d = geof_distance(*x, *y, units.value_or(""));
      if (!d) return std::nullopt;
      return num(*d);
    }
    return boolean(call_boolean_builtin(ev, e, s));
  }
  const std::string& f = e.name;
  if (f == "STR") {
    auto v = value(0);
    if (!v) return std::nullopt;
    return lit(str_of_value(*v));
  }
  if (f == "LANG") return lit("");
  if (f == "DATATYPE") {
    auto v = value(0);
    if (!v) return std::nullopt;
    return SolutionValue::term(datatype_of(*v));
  }
  if (f == "IRI" || f == "URI") {
    auto t = text(0);
    if (!t) return std::nullopt;
    std::string_view x = *t;
    while (!x.empty() && x.front() == '<') x.remove_prefix(1);
    while (!x.empty() && x.back() == '>') x.remove_suffix(1);
    return SolutionValue::term("<" + std::string(x) + ">");
  }
  if (f == "BNODE") {
    std::string label;
    if (!a.empty()) {
      auto t = text(0);
      if (!t) return std::nullopt;
      for (char c : *t) label.push_back((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
    }
    if (label.empty()) label = fmt::format("b{:x}", random_u64());
    return SolutionValue::term("_:" + label);
  }
  if (f == "STRLANG" || f == "STRDT") {
    auto v = value(0);
    if (!v) return std::nullopt;
    return lit(v->text);
  }
  if (f == "UUID") return SolutionValue::term("<urn:uuid:" + uuid_text() + ">");
  if (f == "STRUUID") return lit(uuid_text());
  if (f == "TRIPLE") {
    auto x = value(0), y = value(1), z = value(2);
    if (!x || !y || !z) return std::nullopt;
    return SolutionValue::term("<< " + quote_component(*x) + " " + quote_component(*y) + " " + quote_component(*z) + " >>");
  }
  if (f == "SUBJECT") return triple_component(value(0), 0);
  if (f == "PREDICATE") return triple_component(value(0), 1);
  if (f == "OBJECT") return triple_component(value(0), 2);
  if (f == "CONCAT") {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto v = value(i);
      if (!v) return std::nullopt;
      out += v->text;
    }
    return lit(std::move(out));
  }
  if (f == "SUBSTR") {
    auto t = text(0);
    auto start = number(1);
    if (!t || !start) return std::nullopt;
    auto chars = characters(*t);
    std::size_t from = saturate(std::isnan(*start) ? 1.0 : std::max(*start, 1.0), 1);
    from = from == 0 ? 0 : from - 1;
    std::size_t count = std::numeric_limits<std::size_t>::max();
    if (a.size() > 2) {
      auto len = number(2);
      if (!len) return std::nullopt;
      count = saturate(std::isnan(*len) ? 0.0 : std::max(*len, 0.0), 0);
    }
    std::string out;
    for (std::size_t i = from; i < chars.size() && count > 0; ++i, --count) out.append(chars[i]);
    return lit(std::move(out));
  }
  if (f == "STRLEN") {
    auto t = text(0);
    if (!t) return std::nullopt;
    return num(double(characters(*t).size()));
  }
  if (f == "UCASE" || f == "LCASE") {
    auto t = text(0);
    if (!t) return std::nullopt;
    return lit(unicode_case(*t, f == "UCASE"));
  }
  if (f == "ENCODE_FOR_URI") {
    auto t = text(0);
    if (!t) return std::nullopt;
    return lit(encode_for_uri(*t));
  }
  if (f == "STRBEFORE" || f == "STRAFTER") {
    auto x = text(0), y = text(1);
    if (!x || !y) return std::nullopt;
    std::size_t at = x->find(*y);
    if (f == "STRBEFORE") return lit(at == std::string::npos ? "" : x->substr(0, at));
    if (y->empty()) return lit(*x);
    return lit(at == std::string::npos ? "" : x->substr(at + y->size()));
  }
  if (f == "REPLACE") {
    if (a.size() < 3) return std::nullopt;
    auto x = text(0), pat = text(1), rep = text(2);
    if (!x || !pat || !rep) return std::nullopt;
    std::optional<std::string> flags = a.size() > 3 ? text(3) : std::nullopt;
    auto r = regex_replace(*x, *pat, *rep, flags);
    if (!r) return std::nullopt;
    return lit(std::move(*r));
  }
  if (f == "MD5" || f == "SHA1" || f == "SHA256" || f == "SHA384" || f == "SHA512") {
    auto t = text(0);
    if (!t) return std::nullopt;
    const char* algo = f == "MD5" ? "MD5" : f == "SHA1" ? "SHA1" : f == "SHA256" ? "SHA256" : f == "SHA384" ? "SHA384" : "SHA512";
    auto h = digest_hex(algo, *t);
    if (!h) return std::nullopt;
    return lit(std::move(*h));
  }
  if (f == "ABS" || f == "CEIL" || f == "FLOOR" || f == "ROUND") {
    auto n = number(0);
    if (!n) return std::nullopt;
    if (f == "ABS") return num(std::fabs(*n));
    if (f == "CEIL") return num(std::ceil(*n));
    if (f == "FLOOR") return num(std::floor(*n));
    return num(std::floor(*n + 0.5));
  }
  if (f == "RAND") return num(double(random_u64() >> 11) * 0x1.0p-53);
  if (f == "YEAR" || f == "MONTH" || f == "DAY" || f == "HOURS" || f == "MINUTES" || f == "SECONDS" ||
      f == "TIMEZONE" || f == "TZ") {
    auto t = text(0);
    if (!t) return std::nullopt;
    auto d = parse_datetime(*t);
    if (!d) return std::nullopt;
    if (f == "YEAR") return num(double(d->year));
    if (f == "MONTH") return num(d->month);
    if (f == "DAY") return num(d->day);
    if (f == "HOURS") return num(d->hours);
    if (f == "MINUTES") return num(d->minutes);
    if (f == "SECONDS") return num(d->seconds);
    if (f == "TIMEZONE") return lit(timezone_duration(d->timezone));
    return lit(d->timezone);
  }
  if (f == "NOW") return lit(now_text());
  if (f == "LANGDIR" || f == "HASLANG" || f == "HASLANGDIR" || f == "STRLANGDIR") return std::nullopt;
  return std::nullopt;
}

Truth call_boolean_builtin(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s) {
  const auto& a = e.args;
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= a.size()) return std::nullopt;
    return text_of(ev, a[i], s);
  };
  auto value = [&](std::size_t i) -> V {
    if (i >= a.size()) return std::nullopt;
    return eval_expression(ev, a[i], s);
  };
  auto t = [](bool b) { return b ? Truth::True : Truth::False; };
  if (e.kind == Expr::Kind::Function) {
    auto local = geof_local_name(e.name);
    if (!local) return Truth::Error;
    auto x = text(0);
    if (!x) return Truth::Error;
    auto y = text(1);
    if (!y) return Truth::Error;
    auto r = geof_relation(*local, *x, *y);
    if (!r) return Truth::Error;
    return t(*r);
  }
  const std::string& f = e.name;
  if (f == "LANGMATCHES") {
    auto tag = value(0);
    auto range = text(1);
    if (!tag || !range) return Truth::Error;
    std::string tg = unicode_case(tag->text, false), rg = unicode_case(*range, false);
    if (rg == "*") return t(!tg.empty());
    return t(tg == rg || (tg.size() > rg.size() && tg.compare(0, rg.size(), rg) == 0 && tg[rg.size()] == '-'));
  }
  if (f == "CONTAINS" || f == "STRSTARTS" || f == "STRENDS") {
    auto x = text(0), y = text(1);
    if (!x || !y) return Truth::Error;
    if (f == "CONTAINS") return t(x->find(*y) != std::string::npos);
    if (f == "STRSTARTS") return t(x->compare(0, y->size(), *y) == 0 && x->size() >= y->size());
    return t(x->size() >= y->size() && x->compare(x->size() - y->size(), y->size(), *y) == 0);
  }
  if (f == "ISIRI" || f == "ISURI") {
    auto v = value(0);
    return t(v && v->kind == ValueKind::Term && !v->text.empty() && v->text[0] == '<');
  }
  if (f == "ISBLANK") {
    auto v = value(0);
    return t(v && v->kind == ValueKind::Term && v->text.size() >= 2 && v->text.compare(0, 2, "_:") == 0);
  }
  if (f == "ISLITERAL") {
    auto v = value(0);
    return t(v && v->kind == ValueKind::Literal);
  }
  if (f == "ISNUMERIC") {
    auto v = value(0);
    return t(v && parse_sparql_number(str_of_value(*v)).has_value());
  }
  if (f == "REGEX") {
    if (a.size() < 2) return Truth::Error;
    auto x = text(0), pat = text(1);
    if (!x || !pat) return Truth::Error;
    std::optional<std::string> flags = a.size() > 2 ? text(2) : std::nullopt;
    return regex_match(*x, *pat, flags);
  }
  if (f == "ISTRIPLE") {
    auto v = value(0);
    return t(v && v->kind == ValueKind::Term && v->text.size() >= 4 && v->text.compare(0, 2, "<<") == 0 &&
             v->text.compare(v->text.size() - 2, 2, ">>") == 0);
  }
  return Truth::Error;
}

bool is_boolean_builtin(const std::string& f) {
  return f == "LANGMATCHES" || f == "CONTAINS" || f == "STRSTARTS" || f == "STRENDS" || f == "ISIRI" || f == "ISURI" ||
         f == "ISBLANK" || f == "ISLITERAL" || f == "ISNUMERIC" || f == "REGEX" || f == "ISTRIPLE";
}

}  // namespace

std::string str_of_value(const SolutionValue& v) {
  if (v.kind == ValueKind::Literal) return v.text;
  std::string_view t = v.text;
  while (!t.empty() && t.front() == '<') t.remove_prefix(1);
  while (!t.empty() && t.back() == '>') t.remove_suffix(1);
  return std::string(t);
}

bool values_equal(const SolutionValue& a, const SolutionValue& b) {
  std::string x = str_of_value(a), y = str_of_value(b);
  auto nx = parse_sparql_number(x), ny = parse_sparql_number(y);
  if (nx && ny) return *nx == *ny;
  return x == y;
}

std::optional<SolutionValue> eval_expression(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s) {
  using K = Expr::Kind;
  switch (e.kind) {
    case K::Iri: return SolutionValue::term("<" + e.name + ">");
    case K::Literal: return lit(e.literal ? e.literal->text() : "");
    case K::Var: {
      auto it = s.find(e.name);
      if (it == s.end()) return std::nullopt;
      return it->second;
    }
    case K::Add:
    case K::Subtract:
    case K::Multiply: {
      auto x = number_of(ev, e.args[0], s);
      if (!x) return std::nullopt;
      auto y = number_of(ev, e.args[1], s);
      if (!y) return std::nullopt;
      return num(e.kind == K::Add ? *x + *y : e.kind == K::Subtract ? *x - *y : *x * *y);
    }
    case K::Divide: {
      auto y = number_of(ev, e.args[1], s);
      if (!y || *y == 0) return std::nullopt;
      auto x = number_of(ev, e.args[0], s);
      if (!x) return std::nullopt;
      return num(*x / *y);
    }
    case K::UnaryPlus:
    case K::UnaryMinus: {
      auto x = number_of(ev, e.args[0], s);
      if (!x) return std::nullopt;
      return num(e.kind == K::UnaryMinus ? -*x : *x);
    }
    case K::If: {
      Truth c = filter_truth_value(ev, e.args[0], s);
      return eval_expression(ev, e.args[c == Truth::True ? 1 : 2], s);
    }
    case K::Coalesce:
      for (const auto& arg : e.args)
        if (auto v = eval_expression(ev, arg, s)) return v;
      return std::nullopt;
    case K::Builtin:
      if (is_boolean_builtin(e.name)) return boolean(call_boolean_builtin(ev, e, s));
      return call_builtin(ev, e, s);
    case K::Function:
      return call_builtin(ev, e, s);
    default:
      return boolean(filter_truth_value(ev, e, s));
  }
}

Truth filter_truth_value(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s) {
  using K = Expr::Kind;
  auto number_pair = [&](auto cmp) {
    auto x = number_of(ev, e.args[0], s);
    auto y = number_of(ev, e.args[1], s);
    if (!x || !y) return Truth::Error;
    return cmp(*x, *y) ? Truth::True : Truth::False;
  };
  switch (e.kind) {
    case K::Or: {
      Truth a = filter_truth_value(ev, e.args[0], s);
      if (a != Truth::False) return a;
      return filter_truth_value(ev, e.args[1], s);
    }
    case K::And: {
      Truth a = filter_truth_value(ev, e.args[0], s);
      if (a != Truth::True) return a;
      return filter_truth_value(ev, e.args[1], s);
    }
    case K::Equal: {
      auto x = eval_expression(ev, e.args[0], s);
      auto y = eval_expression(ev, e.args[1], s);
      if (!x || !y) return Truth::False;
      return values_equal(*x, *y) ? Truth::True : Truth::False;
    }
    case K::SameTerm: {
      auto x = eval_expression(ev, e.args[0], s);
      auto y = eval_expression(ev, e.args[1], s);
      if (!x || !y) return Truth::Error;
      return x->text == y->text ? Truth::True : Truth::False;
    }
    case K::Less: return number_pair([](double a, double b) { return a < b; });
    case K::LessEq: return number_pair([](double a, double b) { return a <= b; });
    case K::Greater: return number_pair([](double a, double b) { return a > b; });
    case K::GreaterEq: return number_pair([](double a, double b) { return a >= b; });
    case K::In: {
      auto x = eval_expression(ev, e.args[0], s);
      if (!x) return Truth::Error;
      for (std::size_t i = 1; i < e.args.size(); ++i) {
        auto m = eval_expression(ev, e.args[i], s);
        if (m && values_equal(*x, *m)) return Truth::True;
      }
      return Truth::False;
    }
    case K::Not: {
      Truth a = filter_truth_value(ev, e.args[0], s);
      if (a == Truth::Error) return a;
      return a == Truth::True ? Truth::False : Truth::True;
    }
    case K::Exists:
    case K::NotExists: {
      auto r = evaluate_graph_pattern(ev, *e.pattern);
      if (!r.ok()) return Truth::Error;
      bool found = false;
      for (const auto& sol : *r)
        if (merge_solutions(s, sol)) {
          found = true;
          break;
        }
      if (e.kind == K::NotExists) found = !found;
      return found ? Truth::True : Truth::False;
    }
    case K::Bound: return s.count(e.name) ? Truth::True : Truth::False;
    case K::If: {
      Truth c = filter_truth_value(ev, e.args[0], s);
      return filter_truth_value(ev, e.args[c == Truth::True ? 1 : 2], s);
    }
    case K::Coalesce:
      for (const auto& arg : e.args) {
        Truth t = filter_truth_value(ev, arg, s);
        if (t != Truth::Error) return t;
      }
      return Truth::Error;
    case K::Builtin:
    case K::Function: return call_boolean_builtin(ev, e, s);
    default: {
      auto v = eval_expression(ev, e, s);
      if (!v) return Truth::Error;
      if (v->kind == ValueKind::Term) return v->text.empty() ? Truth::False : Truth::True;
      if (auto n = parse_sparql_number(v->text)) return *n == 0 ? Truth::False : Truth::True;
      if (v->text.empty() || ov::util::ascii_lower(v->text) == "false") return Truth::False;
      return Truth::True;
    }
  }
}

int compare_solutions(const std::vector<OrderCondition>& conds, const SparqlEvaluator& ev, const SolutionMapping& a,
                      const SolutionMapping& b) {
  auto rank = [](const std::optional<SolutionValue>& v) {
    if (!v) return 0;
    if (v->kind == ValueKind::Term) return v->text.size() >= 2 && v->text.compare(0, 2, "_:") == 0 ? 1 : 2;
    return 3;
  };
  for (const auto& c : conds) {
    auto x = eval_expression(ev, c.expr, a);
    auto y = eval_expression(ev, c.expr, b);
    int rx = rank(x), ry = rank(y), r = 0;
    if (rx != ry) {
      r = rx < ry ? -1 : 1;
    } else if (rx != 0) {
      std::optional<double> nx, ny;
      if (rx == 3) {
        nx = parse_sparql_number(x->text);
        ny = parse_sparql_number(y->text);
      }
      if (nx && ny) {
        r = *nx < *ny ? -1 : *nx > *ny ? 1 : 0;  // NaN compares equal
      } else {
        int c2 = x->text.compare(y->text);
        r = c2 < 0 ? -1 : c2 > 0 ? 1 : 0;
      }
    }
    if (c.descending) r = -r;
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace ov::rdf::sparql
