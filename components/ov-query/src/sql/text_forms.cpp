#include "sql/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ov/util/float_text.hpp"
#include "ov/util/text.hpp"
#include "sql/datetime.hpp"
#include "sql/value_forms.hpp"

namespace ov::query::sql {

std::string pg_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  auto d = ov::util::shortest_digits(v);
  // value = 0.digits x 10^exponent; the scientific exponent is one less.
  const int sci = d.exponent - 1;
  std::string out = d.negative ? "-" : "";
  if (sci >= -4 && sci < 15) {
    std::string t = ov::util::fixed_point_text(d);
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", sci < 0 ? '-' : '+', sci < 0 ? -sci : sci);
  return out + buf;
}

std::string pg_bytea_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

}  // namespace

std::string pg_element_text(const Array& a, std::int64_t i) {
  switch (a.type.id) {
    case TypeId::Boolean: return a.bool_at(i) ? "t" : "f";
    case TypeId::Int32: return std::to_string(a.int32_at(i));
    case TypeId::Int64: return std::to_string(a.int64_at(i));
    case TypeId::Float32: return pg_float_text(double(a.float32_at(i)));
    case TypeId::Float64: return pg_float_text(a.float64_at(i));
    case TypeId::Utf8: return std::string(a.bytes_at(i));
    case TypeId::Binary: return pg_bytea_text(a.bytes_at(i));
    case TypeId::Timestamp: return dt::pg_timestamp_text(a.int64_at(i));
    case TypeId::Date32: return dt::date_text(a.int32_at(i));
    case TypeId::Interval: {
      auto v = a.interval_at(i);
      return dt::pg_interval_text({v.months, v.days, v.nanos / 1000});
    }
    case TypeId::List: return pg_array_text(a, i);
    case TypeId::Null: return "NULL";
  }
  return "";
}

namespace {

bool needs_quotes(std::string_view s) {
  if (s.empty() || ov::util::ascii_lower(s) == "null") return true;
  for (char c : s)
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c == ',' || c == ' ' || c == '\t' || c == '\n') return true;
  return false;
}

}  // namespace

std::string pg_array_text(const Array& list, std::int64_t row) {
  std::string out = "{";
  auto [lo, hi] = list.list_range(row);
  const Array& c = *list.child;
  for (auto k = lo; k < hi; ++k) {
    if (k > lo) out += ',';
    if (c.is_null(k)) {
      out += "NULL";
      continue;
    }
    std::string t = pg_element_text(c, k);
    if (c.type.id != TypeId::List && needs_quotes(t)) {
      out += '"';
      for (char ch : t) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    } else {
      out += t;
    }
  }
  return out + "}";
}

Result<std::int64_t> parse_pg_int(std::string_view text) {
  std::string_view s = ov::util::trim_ascii_ws(text);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1))
    return Error("invalid input syntax for type bigint: \"" + std::string(text) + "\"");
  if (ec == std::errc::result_out_of_range)
    return Error("value \"" + std::string(text) + "\" is out of range for type bigint");
  if (ec != std::errc() || p != digits.data() + digits.size())
    return Error("invalid input syntax for type bigint: \"" + std::string(text) + "\"");
  return v;
}

Result<double> parse_pg_float(std::string_view text) {
  std::string s = ov::util::ascii_lower(ov::util::trim_ascii_ws(text));
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "nan") return std::nan("");
  if (body == "infinity" || body == "inf") return neg ? -HUGE_VAL : HUGE_VAL;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (body.empty() || ec == std::errc::invalid_argument || p != body.data() + body.size())
    return Error("invalid input syntax for type double precision: \"" + std::string(text) + "\"");
  if (ec == std::errc::result_out_of_range)
    return Error("\"" + std::string(text) + "\" is out of range for type double precision");
  return neg ? -v : v;
}

Result<bool> parse_pg_bool(std::string_view text) {
  std::string s = ov::util::ascii_lower(ov::util::trim_ascii_ws(text));
  // Any unique prefix of the words, as PostgreSQL reads them.
  auto prefix_of = [&](std::string_view word) { return !s.empty() && word.substr(0, s.size()) == s; };
  if (prefix_of("true") || prefix_of("yes") || s == "on" || s == "1") return true;
  if (prefix_of("false") || prefix_of("no") || s == "off" || s == "of" || s == "0") return false;
  return Error("invalid input syntax for type boolean: \"" + std::string(text) + "\"");
}

Result<std::string> parse_pg_bytea(std::string_view text) {
  std::string out;
  if (text.size() >= 2 && text[0] == '\\' && (text[1] == 'x' || text[1] == 'X')) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 2; i < text.size();) {
      if (text[i] == ' ' || text[i] == '\n' || text[i] == '\t') {
        ++i;
        continue;
      }
      if (i + 1 >= text.size()) return Error("invalid hexadecimal data: odd number of digits");
      int hi = hex(text[i]), lo = hex(text[i + 1]);
      if (hi < 0 || lo < 0)
        return Error("invalid hexadecimal digit: \"" + std::string(1, hi < 0 ? text[i] : text[i + 1]) + "\"");
      out.push_back(char(hi * 16 + lo));
      i += 2;
    }
    return out;
  }
  // Escape form: backslash escapes \\ and \nnn (octal).
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (text.size() - i >= 4 && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
               text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      return Error("invalid input syntax for type bytea");
    }
  }
  return out;
}

}  // namespace ov::query::sql
