#include "sql/udfs/readers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ov/codec/msgpack.hpp"
#include "ov/util/text.hpp"

namespace ov::query::sql::udfs {

using K = TypeKind;

std::optional<std::string_view> text_at(const ArgValue& a) {
  if (a.is_null() || !a.type().is_textual()) return std::nullopt;
  return a.as_text();
}

std::int64_t saturating_trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(v);
}

std::optional<std::int64_t> int_at(const ArgValue& a) {
  if (a.is_null()) return std::nullopt;
  switch (a.type().kind) {
    case K::Int: return a.as_int();
    case K::Float: case K::Real: return saturating_trunc(a.as_float());
    case K::Timestamp: return a.as_int() / 1000000;  // truncates toward zero
    default: return std::nullopt;
  }
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = ov::util::decode_utf8(s, i, cp);
    if (n == 0) n = 1;
    if (ov::util::is_unicode_space(cp)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  const std::size_t digits_from = !s.empty() && s.front() == '-' ? 1 : 0;
  if (digits_from == s.size()) return std::nullopt;
  for (std::size_t i = digits_from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const std::string lower = ov::util::ascii_lower(body);
  const bool neg = !s.empty() && s.front() == '-';
  if (lower == "inf" || lower == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Digits with an optional point (digits on at least one side), then an
  // optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (p != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow.
    v = std::strtod(std::string(body).c_str(), nullptr);
  }
  return neg ? -v : v;
}

std::optional<std::int64_t> int_or_text_at(const ArgValue& a) {
  if (auto v = int_at(a)) return v;
  auto t = text_at(a);
  if (!t) return std::nullopt;
  return parse_decimal_i64(ov::util::trim_unicode_ws(*t));
}

Result<SqlType> resolve_float_args(std::vector<SqlType>& args, std::size_t n, std::string_view name,
                                   const std::string& type_error) {
  if (args.size() != n) return no_such_function(name, args);
  for (auto& t : args) {
    if (!t.is_numeric() && t.kind != K::Null && t.kind != K::Unknown) return Error(type_error);
    t = SqlType::of(K::Float);
  }
  return SqlType::of(K::Float);
}

namespace {

// One bound of a range literal: none inside means unbounded; an outer none
// means the literal is invalid.
std::optional<std::optional<std::int64_t>> parse_range_bound(std::string_view s) {
  s = ov::util::trim_unicode_ws(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (s.empty()) return std::optional<std::int64_t>();
  auto v = parse_decimal_i64(s);
  if (!v) return std::nullopt;
  return std::optional<std::int64_t>(*v);
}

std::int64_t plus_one_saturating(std::int64_t v) {
  return v == std::numeric_limits<std::int64_t>::max() ? v : v + 1;
}

}  // namespace

std::optional<IntRange> parse_range_literal(std::string_view text) {
  std::string_view s = ov::util::trim_unicode_ws(text);
  if (s.size() == 5 && ov::util::ascii_lower(s) == "empty") return IntRange{0, 0, true};
  if (s.size() < 3) return std::nullopt;
  const char open = s.front(), close = s.back();
  if ((open != '(' && open != '[') || (close != ')' && close != ']')) return std::nullopt;
  const std::string_view inner = s.substr(1, s.size() - 2);
  const auto comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto lo = parse_range_bound(inner.substr(0, comma));
  auto hi = parse_range_bound(inner.substr(comma + 1));
  if (!lo || !hi) return std::nullopt;
  IntRange r;
  r.lower = *lo ? (open == '(' ? plus_one_saturating(**lo) : **lo) : std::numeric_limits<std::int64_t>::min();
  r.upper = *hi ? (close == ']' ? plus_one_saturating(**hi) : **hi) : std::numeric_limits<std::int64_t>::max();
  if (r.lower < r.upper) return r;
  return IntRange{0, 0, true};
}

namespace {

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A list blob whose elements are all 32- or 64-bit floats, read straight
// from its bytes (the form every vector column takes); none otherwise.
std::optional<std::vector<float>> float_blob(std::string_view blob) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const auto* end = p + blob.size();
  if (p == end) return std::nullopt;
  std::size_t n = 0;
  if ((*p & 0xf0) == 0x90) {
    n = *p++ & 0x0f;
  } else if (*p == 0xdc && end - p >= 3) {
    n = std::size_t(p[1]) << 8 | p[2];
    p += 3;
  } else if (*p == 0xdd && end - p >= 5) {
    n = be32(p + 1);
    p += 5;
  } else {
    return std::nullopt;
  }
  if (n > blob.size()) return std::nullopt;
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (p < end && *p == 0xca && end - p >= 5) {
      const std::uint32_t bits = be32(p + 1);
      float f;
      std::memcpy(&f, &bits, 4);
      out.push_back(f);
      p += 5;
    } else if (p < end && *p == 0xcb && end - p >= 9) {
      const std::uint64_t bits = std::uint64_t(be32(p + 1)) << 32 | be32(p + 5);
      double d;
      std::memcpy(&d, &bits, 8);
      out.push_back(float(d));
      p += 9;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<float>> vector_at(const ArgValue& a) {
  if (a.is_null()) return std::nullopt;
  const SqlType& t = a.type();
  if (t.kind == K::List) {
    const K e = t.element().kind;
    if (e != K::Real && e != K::Float) return std::nullopt;
    if (auto v = float_blob(a.as_bytes())) return v;
    return a.as_vector();  // null elements among them
  }
  if (!t.is_textual()) return std::nullopt;
  return a.as_vector();
}

std::optional<double> l2_distance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  if (a.empty()) return -0.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sum += double(d) * double(d);
  }
  return std::sqrt(sum);
}

std::optional<double> cosine_distance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  if (na == 0 || nb == 0) return 1.0;
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

std::optional<double> negative_inner_product(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * double(b[i]);
  return -dot;
}

namespace {

std::string bytes_of(const ov::codec::Writer& w) {
  const auto& b = w.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::string float_list_blob(std::span<const double> v) {
  ov::codec::Writer w;
  w.write_array_header(std::uint32_t(v.size()));
  for (double f : v) w.write_f64(f);
  return bytes_of(w);
}

std::string int_list_blob(std::span<const std::int64_t> v) {
  ov::codec::Writer w;
  w.write_array_header(std::uint32_t(v.size()));
  for (auto i : v) w.write_int(i);
  return bytes_of(w);
}

std::string float_matrix_blob(const std::vector<std::vector<double>>& rows) {
  ov::codec::Writer w;
  w.write_array_header(std::uint32_t(rows.size()));
  for (const auto& r : rows) {
    w.write_array_header(std::uint32_t(r.size()));
    for (double f : r) w.write_f64(f);
  }
  return bytes_of(w);
}

}  // namespace ov::query::sql::udfs
