// PostgreSQL's built-in functions as the engine serves them: strings,
// numbers, dates and times, arrays and aggregates. Calls that SQLite's own
// functions answer with PostgreSQL's results are inlined; the rest are
// evaluated here.
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "ov/util/text.hpp"
#include "sql/datetime.hpp"
#include "sql/eval_support.hpp"
#include "sql/text_forms.hpp"
#include "sql/translate.hpp"
#include "sql/value_forms.hpp"

namespace ov::query::sql {

std::unique_ptr<Accumulator> make_list_collector(const SqlType& elem);

namespace {

using K = TypeKind;
using Args = std::span<const ArgValue>;

SqlType T(K k) { return SqlType::of(k); }

bool converts(const SqlType& from, const SqlType& to) {
  if (from == to || from.kind == K::Null || from.kind == K::Unknown) return true;
  if (from.kind == K::Int && (to.kind == K::Float || to.kind == K::Real)) return true;
  if (from.kind == K::Real && to.kind == K::Float) return true;
  if (from.kind == K::Date && to.kind == K::Timestamp) return true;
  return false;
}

struct Sig {
  std::vector<SqlType> args;
  SqlType result;
};

// The first signature every argument converts to.
ResolveFn overloads(std::string name, std::vector<Sig> sigs) {
  return [name = std::move(name), sigs = std::move(sigs)](std::vector<SqlType>& args) -> Result<SqlType> {
    for (const auto& s : sigs) {
      if (s.args.size() != args.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) ok = converts(args[i], s.args[i]);
      if (!ok) continue;
      args = s.args;
      return s.result;
    }
    return no_such_function(name, args);
  };
}

ScalarFunction inline_fn(std::string name, std::vector<Sig> sigs, std::string sqlite_name) {
  ScalarFunction f;
  f.name = name;
  f.resolve = overloads(name, std::move(sigs));
  f.inline_sql = [sqlite_name](const std::vector<std::string>& a, const std::vector<SqlType>&) {
    std::string s = sqlite_name + "(";
    for (std::size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + a[i];
    return s + ")";
  };
  return f;
}

ScalarFunction eval_fn(std::string name, std::vector<Sig> sigs, std::function<void(Args, ResultSink&)> eval,
                       Volatility v = Volatility::Immutable) {
  ScalarFunction f;
  f.name = name;
  f.resolve = overloads(name, std::move(sigs));
  f.eval = std::move(eval);
  f.volatility = v;
  return f;
}

// Null in, null out (for the strict functions).
bool any_null(Args a) {
  for (const auto& x : a)
    if (x.is_null()) return true;
  return false;
}

std::string icu_case(std::string_view s, int mode) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size())));
  if (mode == 0) u.toLower(icu::Locale::getRoot());
  else if (mode == 1) u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string initcap(std::string_view s) {
  std::string out;
  bool start = true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = std::max<std::size_t>(ov::util::decode_utf8(s, i, cp), 1);
    const bool alnum = u_isalnum(UChar32(cp));
    UChar32 mapped = alnum ? (start ? u_totitle(UChar32(cp)) : u_tolower(UChar32(cp))) : UChar32(cp);
    icu::UnicodeString u(mapped);
    std::string piece;
    u.toUTF8String(piece);
    out += piece;
    start = !alnum;
    i += n;
  }
  return out;
}

constexpr std::size_t kMaxTextBytes = std::size_t(256) << 20;

// substring(text, from [, count]) with PostgreSQL's counting.
void substring_eval(Args a, ResultSink& out) {
  if (any_null(a)) return out.set_null();
  std::string_view s = a[0].as_text();
  auto starts = char_starts(s);
  const std::int64_t n = std::int64_t(starts.size());
  std::int64_t from = a[1].as_int();
  std::int64_t to = n + 1;
  if (a.size() == 3) {
    const std::int64_t count = a[2].as_int();
    if (count < 0) return out.error("negative substring length not allowed");
    if (__builtin_add_overflow(from, count, &to)) to = std::numeric_limits<std::int64_t>::max();
  }
  const std::int64_t lo = std::max<std::int64_t>(from, 1), hi = std::min<std::int64_t>(to, n + 1);
  if (lo >= hi) return out.set_text("");
  const std::size_t b = starts[std::size_t(lo - 1)];
  const std::size_t e = hi > n ? s.size() : starts[std::size_t(hi - 1)];
  out.set_text(s.substr(b, e - b));
}

void pad_eval(Args a, ResultSink& out, bool left) {
  if (any_null(a)) return out.set_null();
  std::string_view s = a[0].as_text();
  const std::int64_t len = a[1].as_int();
  std::string_view fill = a.size() == 3 ? a[2].as_text() : " ";
  auto sc = char_starts(s);
  if (len <= 0) return out.set_text("");
  if (std::size_t(len) * 4 > kMaxTextBytes) return out.error("requested length too large");
  if (std::int64_t(sc.size()) >= len) return out.set_text(s.substr(0, std::size_t(len) < sc.size() ? sc[std::size_t(len)] : s.size()));
  auto fc = char_starts(fill);
  if (fc.empty()) return out.set_text(s);
  std::string pad;
  for (std::int64_t i = 0, need = len - std::int64_t(sc.size()); i < need; ++i) {
    const std::size_t k = std::size_t(i) % fc.size();
    const std::size_t b = fc[k], e = k + 1 < fc.size() ? fc[k + 1] : fill.size();
    pad.append(fill.substr(b, e - b));
  }
  out.set_text(left ? pad + std::string(s) : std::string(s) + pad);
}

void left_right_eval(Args a, ResultSink& out, bool left) {
  if (any_null(a)) return out.set_null();
  std::string_view s = a[0].as_text();
  auto sc = char_starts(s);
  const std::int64_t n = std::int64_t(sc.size());
  std::int64_t k = a[1].as_int();
  if (k < 0) k = std::max<std::int64_t>(n + k, 0);  // all but the last (first) |k|
  k = std::min(k, n);
  if (left) return out.set_text(s.substr(0, k < n ? sc[std::size_t(k)] : s.size()));
  const std::size_t b = k == 0 ? s.size() : sc[std::size_t(n - k)];
  out.set_text(s.substr(b));
}

std::string md5_hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// ---- dates and times

std::optional<double> date_part(std::string field, std::int64_t micros, bool is_date, std::string& error) {
  field = ov::util::ascii_lower(field);
  const std::int64_t days = dt::floor_div(micros, dt::kMicrosPerDay);
  const std::int64_t tod = dt::floor_mod(micros, dt::kMicrosPerDay);
  const dt::Civil c = dt::civil_from_days(days);
  const std::int64_t dow = dt::floor_mod(days + 4, 7);  // 1970-01-01 was a Thursday
  auto iso_week = [&](std::int64_t& iso_year) {
    const std::int64_t isodow = dow == 0 ? 7 : dow;
    const std::int64_t thursday = days - isodow + 4;
    const dt::Civil tc = dt::civil_from_days(thursday);
    iso_year = tc.year;
    const std::int64_t jan1 = dt::days_from_civil(tc.year, 1, 1);
    return (thursday - jan1) / 7 + 1;
  };
  if (field == "year" || field == "years") return double(c.year);
  if (field == "month" || field == "months") return double(c.month);
  if (field == "day" || field == "days") return double(c.day);
  if (field == "hour" || field == "hours") return is_date ? 0.0 : double(tod / 3600000000);
  if (field == "minute" || field == "minutes") return is_date ? 0.0 : double(tod / 60000000 % 60);
  if (field == "second" || field == "seconds") return is_date ? 0.0 : double(tod % 60000000) / 1e6;
  if (field == "millisecond" || field == "milliseconds") return is_date ? 0.0 : double(tod % 60000000) / 1e3;
  if (field == "microsecond" || field == "microseconds") return is_date ? 0.0 : double(tod % 60000000);
  if (field == "dow") return double(dow);
  if (field == "isodow") return double(dow == 0 ? 7 : dow);
  if (field == "doy") return double(days - dt::days_from_civil(c.year, 1, 1) + 1);
  if (field == "quarter") return double((c.month - 1) / 3 + 1);
  if (field == "week") {
    std::int64_t y;
    return double(iso_week(y));
  }
  if (field == "isoyear") {
    std::int64_t y;
    iso_week(y);
    return double(y);
  }
  if (field == "epoch") return double(micros) / 1e6;
  if (field == "decade") return double(dt::floor_div(c.year, 10));
  if (field == "century") return double(c.year > 0 ? (c.year + 99) / 100 : -((99 - c.year) / 100));
  if (field == "millennium") return double(c.year > 0 ? (c.year + 999) / 1000 : -((999 - c.year) / 1000));
  error = "unit \"" + field + "\" not recognized for type " + (is_date ? "date" : "timestamp without time zone");
  return std::nullopt;
}

std::optional<double> interval_part(std::string field, const dt::Interval& iv, std::string& error) {
  field = ov::util::ascii_lower(field);
  const std::int64_t tod = iv.micros;
  if (field == "year" || field == "years") return double(iv.months / 12);
  if (field == "month" || field == "months") return double(iv.months % 12);
  if (field == "day" || field == "days") return double(iv.days);
  if (field == "hour" || field == "hours") return double(tod / 3600000000);
  if (field == "minute" || field == "minutes") return double(tod / 60000000 % 60);
  if (field == "second" || field == "seconds") return double(tod % 60000000) / 1e6;
  if (field == "millisecond" || field == "milliseconds") return double(tod % 60000000) / 1e3;
  if (field == "microsecond" || field == "microseconds") return double(tod % 60000000);
  if (field == "epoch")
    return (double(iv.months) * 30.0 * 86400.0 + double(iv.months / 12) * 0.25 * 86400.0 * 0 + double(iv.days) * 86400.0) +
           double(tod) / 1e6;
  error = "unit \"" + field + "\" not recognized for type interval";
  return std::nullopt;
}

std::optional<std::int64_t> date_trunc(std::string field, std::int64_t micros, std::string& error) {
  field = ov::util::ascii_lower(field);
  const std::int64_t days = dt::floor_div(micros, dt::kMicrosPerDay);
  const dt::Civil c = dt::civil_from_days(days);
  auto at_day = [](std::int64_t d) { return d * dt::kMicrosPerDay; };
  if (field == "microseconds" || field == "microsecond") return micros;
  if (field == "milliseconds" || field == "millisecond") return dt::floor_div(micros, 1000) * 1000;
  if (field == "second" || field == "seconds") return dt::floor_div(micros, 1000000) * 1000000;
  if (field == "minute" || field == "minutes") return dt::floor_div(micros, 60000000) * 60000000;
  if (field == "hour" || field == "hours") return dt::floor_div(micros, 3600000000) * 3600000000;
  if (field == "day" || field == "days") return at_day(days);
  if (field == "week" || field == "weeks") {
    const std::int64_t dow = dt::floor_mod(days + 3, 7);  // Monday = 0
    return at_day(days - dow);
  }
  if (field == "month" || field == "months") return at_day(dt::days_from_civil(c.year, c.month, 1));
  if (field == "quarter") return at_day(dt::days_from_civil(c.year, (c.month - 1) / 3 * 3 + 1, 1));
  if (field == "year" || field == "years") return at_day(dt::days_from_civil(c.year, 1, 1));
  if (field == "decade") return at_day(dt::days_from_civil(dt::floor_div(c.year, 10) * 10, 1, 1));
  if (field == "century") return at_day(dt::days_from_civil(dt::floor_div(c.year - 1, 100) * 100 + 1, 1, 1));
  if (field == "millennium") return at_day(dt::days_from_civil(dt::floor_div(c.year - 1, 1000) * 1000 + 1, 1, 1));
  error = "unit \"" + field + "\" not recognized for type timestamp without time zone";
  return std::nullopt;
}

std::int64_t wall_clock_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- aggregates

class StringAgg : public Accumulator {
 public:
  Status update(Args a) override {
    if (a[0].is_null()) return {};
    if (started_ && !a[1].is_null()) out_ += a[1].as_text();
    out_ += a[0].as_text();
    started_ = true;
    if (out_.size() > kMaxTextBytes) return Error("string_agg: result exceeds 268435456 bytes");
    return {};
  }
  void finish(ResultSink& out) override {
    if (!started_) return out.set_null();
    out.set_text(out_);
  }

 private:
  std::string out_;
  bool started_ = false;
};

// Welford's running mean and variance.
class Variance : public Accumulator {
 public:
  Variance(bool sample, bool root) : sample_(sample), root_(root) {}
  Status update(Args a) override {
    if (!a[0].is_null()) m_.add(a[0].as_float());
    return {};
  }
  void finish(ResultSink& out) override {
    const std::uint64_t denom = sample_ ? (m_.n > 0 ? m_.n - 1 : 0) : m_.n;
    if (denom == 0) return out.set_null();
    const double v = std::max(0.0, m_.m2 / double(denom));
    out.set_float(root_ ? std::sqrt(v) : v);
  }

 private:
  bool sample_, root_;
  RunningMoments m_;
};

ResolveFn numeric_to_float(std::string name) {
  return [name](std::vector<SqlType>& a) -> Result<SqlType> {
    if (a.size() != 1 || !(a[0].is_numeric() || a[0].kind == K::Null || a[0].kind == K::Unknown))
      return no_such_function(name, a);
    a[0] = T(K::Float);
    return T(K::Float);
  };
}

}  // namespace

void add_builtin_functions(FunctionCatalog& cat) {
  const SqlType Text = T(K::Text), Int = T(K::Int), Float = T(K::Float), Bool = T(K::Bool), Bytes = T(K::Bytes),
                Ts = T(K::Timestamp), Date = T(K::Date), Iv = T(K::Interval);

  // ---- strings
  {
    ScalarFunction len;
    len.name = "length";
    len.resolve = overloads("length", {{{Text}, Int}, {{Bytes}, Int}});
    len.inline_sql = [](const std::vector<std::string>& a, const std::vector<SqlType>&) { return "length(" + a[0] + ")"; };
    cat.add(len);
    len.name = "char_length";
    len.resolve = overloads("char_length", {{{Text}, Int}});
    cat.add(len);
    len.name = "character_length";
    len.resolve = overloads("character_length", {{{Text}, Int}});
    cat.add(len);
    ScalarFunction oct;
    oct.name = "octet_length";
    oct.resolve = overloads("octet_length", {{{Text}, Int}, {{Bytes}, Int}});
    oct.inline_sql = [](const std::vector<std::string>& a, const std::vector<SqlType>&) {
      return "length(CAST(" + a[0] + " AS BLOB))";
    };
    cat.add(oct);
  }
  cat.add(eval_fn("lower", {{{Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    o.set_text(icu_case(a[0].as_text(), 0));
  }));
  cat.add(eval_fn("upper", {{{Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    o.set_text(icu_case(a[0].as_text(), 1));
  }));
  cat.add(eval_fn("initcap", {{{Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    o.set_text(initcap(a[0].as_text()));
  }));
  for (const char* n : {"substr", "substring"})
    cat.add(eval_fn(n, {{{Text, Int}, Text}, {{Text, Int, Int}, Text}}, substring_eval));
  for (const char* n : {"strpos", "position"})
    cat.add(inline_fn(n, {{{Text, Text}, Int}}, "instr"));
  cat.add(inline_fn("replace", {{{Text, Text, Text}, Text}}, "replace"));
  for (const auto& [n, f] : {std::pair<const char*, const char*>{"btrim", "trim"}, {"trim", "trim"},
                             {"ltrim", "ltrim"}, {"rtrim", "rtrim"}})
    cat.add(inline_fn(n, {{{Text}, Text}, {{Text, Text}, Text}}, f));
  cat.add(eval_fn("lpad", {{{Text, Int}, Text}, {{Text, Int, Text}, Text}}, [](Args a, ResultSink& o) { pad_eval(a, o, true); }));
  cat.add(eval_fn("rpad", {{{Text, Int}, Text}, {{Text, Int, Text}, Text}}, [](Args a, ResultSink& o) { pad_eval(a, o, false); }));
  cat.add(eval_fn("left", {{{Text, Int}, Text}}, [](Args a, ResultSink& o) { left_right_eval(a, o, true); }));
  cat.add(eval_fn("right", {{{Text, Int}, Text}}, [](Args a, ResultSink& o) { left_right_eval(a, o, false); }));
  cat.add(eval_fn("repeat", {{{Text, Int}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string_view s = a[0].as_text();
    const std::int64_t n = a[1].as_int();
    if (n <= 0 || s.empty()) return o.set_text("");
    if (std::uint64_t(n) > kMaxTextBytes / s.size()) return o.error("requested length too large");
    std::string out;
    out.reserve(s.size() * std::size_t(n));
    for (std::int64_t i = 0; i < n; ++i) out += s;
    o.set_text(out);
  }));
  cat.add(eval_fn("reverse", {{{Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string_view s = a[0].as_text();
    auto st = char_starts(s);
    std::string out;
    for (std::size_t k = st.size(); k-- > 0;) out.append(s.substr(st[k], (k + 1 < st.size() ? st[k + 1] : s.size()) - st[k]));
    o.set_text(out);
  }));
  cat.add(eval_fn("split_part", {{{Text, Text, Int}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string_view s = a[0].as_text(), d = a[1].as_text();
    std::int64_t n = a[2].as_int();
    if (n == 0) return o.error("field position must not be zero");
    std::vector<std::string_view> parts;
    if (d.empty()) {
      parts.push_back(s);
    } else {
      std::size_t at = 0;
      for (;;) {
        auto p = s.find(d, at);
        parts.push_back(s.substr(at, p == std::string_view::npos ? std::string_view::npos : p - at));
        if (p == std::string_view::npos) break;
        at = p + d.size();
      }
    }
    if (n < 0) n = std::int64_t(parts.size()) + n + 1;
    if (n < 1 || n > std::int64_t(parts.size())) return o.set_text("");
    o.set_text(parts[std::size_t(n - 1)]);
  }));
  cat.add(eval_fn("starts_with", {{{Text, Text}, Bool}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    o.set_bool(a[0].as_text().starts_with(a[1].as_text()));
  }));
  cat.add(eval_fn("md5", {{{Text}, Text}, {{Bytes}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    o.set_text(md5_hex(a[0].type().kind == K::Bytes ? a[0].as_bytes() : a[0].as_text()));
  }));
  cat.add(eval_fn("to_hex", {{{Int}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a[0].as_int()));
    o.set_text(buf);
  }));
  cat.add(eval_fn("ascii", {{{Text}, Int}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string_view s = a[0].as_text();
    if (s.empty()) return o.set_int(0);
    char32_t cp = 0;
    ov::util::decode_utf8(s, 0, cp);
    o.set_int(std::int64_t(cp));
  }));
  cat.add(eval_fn("chr", {{{Int}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    const auto v = a[0].as_int();
    if (v == 0) return o.error("null character not permitted");
    if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return o.error("requested character too large for encoding: " + std::to_string(v));
    icu::UnicodeString u{UChar32(v)};
    std::string s;
    u.toUTF8String(s);
    o.set_text(s);
  }));
  cat.add(eval_fn("translate", {{{Text, Text, Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    auto chars = [](std::string_view s) {
      std::vector<std::string_view> out;
      auto st = char_starts(s);
      for (std::size_t k = 0; k < st.size(); ++k) out.push_back(s.substr(st[k], (k + 1 < st.size() ? st[k + 1] : s.size()) - st[k]));
      return out;
    };
    auto src = chars(a[0].as_text()), from = chars(a[1].as_text()), to = chars(a[2].as_text());
    std::string out;
    for (auto c : src) {
      auto it = std::find(from.begin(), from.end(), c);
      if (it == from.end()) out += c;
      else if (std::size_t(it - from.begin()) < to.size()) out += to[std::size_t(it - from.begin())];
    }
    o.set_text(out);
  }));
  cat.add(eval_fn("quote_ident", {{{Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string_view s = a[0].as_text();
    bool plain = !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || s[0] == '_');
    for (char c : s) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (plain) return o.set_text(s);
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    o.set_text(out + "\"");
  }));
  cat.add(eval_fn("quote_literal", {{{Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string out = "'";
    bool backslash = false;
    for (char c : a[0].as_text()) {
      if (c == '\'') out += "''";
      else if (c == '\\') { out += "\\\\"; backslash = true; }
      else out += c;
    }
    o.set_text((backslash ? "E" : "") + out + "'");
  }));
  {
    // concat / concat_ws: any arguments, nulls skipped, PostgreSQL's text forms.
    ScalarFunction concat;
    concat.name = "concat";
    concat.resolve = [](std::vector<SqlType>&) -> Result<SqlType> { return T(K::Text); };
    concat.eval = [](Args a, ResultSink& o) {
      std::string out;
      for (const auto& x : a)
        if (auto t = pg_text_of(x)) out += *t;
      o.set_text(out);
    };
    cat.add(concat);
    ScalarFunction ws;
    ws.name = "concat_ws";
    ws.resolve = [](std::vector<SqlType>& a) -> Result<SqlType> {
      if (a.empty()) return no_such_function("concat_ws", a);
      if (!converts(a[0], T(K::Text))) return no_such_function("concat_ws", a);
      a[0] = T(K::Text);
      return T(K::Text);
    };
    ws.eval = [](Args a, ResultSink& o) {
      if (a[0].is_null()) return o.set_null();
      std::string sep(a[0].as_text()), out;
      bool first = true;
      for (std::size_t i = 1; i < a.size(); ++i)
        if (auto t = pg_text_of(a[i])) {
          if (!first) out += sep;
          out += *t;
          first = false;
        }
      o.set_text(out);
    };
    cat.add(ws);
  }
  cat.add(eval_fn("regexp_replace", {{{Text, Text, Text}, Text}, {{Text, Text, Text, Text}, Text}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string flags = a.size() == 4 ? std::string(a[3].as_text()) : "";
    RE2::Options opt;
    opt.set_log_errors(false);
    opt.set_max_mem(8 << 20);
    for (char f : flags) {
      if (f == 'i') opt.set_case_sensitive(false);
      else if (f != 'g') return o.error("invalid regular expression option: \"" + std::string(1, f) + "\"");
    }
    RE2 re(std::string(a[1].as_text()), opt);
    if (!re.ok()) return o.error("invalid regular expression: " + re.error());
    std::string s(a[0].as_text());
    const std::string rewrite(a[2].as_text());
    if (flags.find('g') != std::string::npos) RE2::GlobalReplace(&s, re, rewrite);
    else RE2::Replace(&s, re, rewrite);
    o.set_text(s);
  }));
  cat.add(eval_fn("regexp_match", {{{Text, Text}, SqlType::list(Text)}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    RE2::Options opt;
    opt.set_log_errors(false);
    opt.set_max_mem(8 << 20);
    RE2 re(std::string(a[1].as_text()), opt);
    if (!re.ok()) return o.error("invalid regular expression: " + re.error());
    const int groups = re.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> m(std::size_t(groups + 1));
    re2::StringPiece in(a[0].as_text().data(), a[0].as_text().size());
    if (!re.Match(in, 0, in.size(), RE2::UNANCHORED, m.data(), groups + 1)) return o.set_null();
    ArrayBuilder b(columnar_type(SqlType::list(T(K::Text))));
    b.begin_list();
    for (int g = groups == 0 ? 0 : 1; g <= groups; ++g) {
      if (m[std::size_t(g)].data()) b.item().append_bytes(std::string_view(m[std::size_t(g)].data(), m[std::size_t(g)].size()));
      else b.item().append_null();
    }
    b.end_list();
    auto arr = b.finish();
    o.set_bytes(encode_list_row(**arr, 0));
  }));

  // ---- numbers
  {
    ScalarFunction abs;
    abs.name = "abs";
    abs.resolve = overloads("abs", {{{Int}, Int}, {{Float}, Float}});
    abs.inline_sql = [](const std::vector<std::string>& a, const std::vector<SqlType>&) { return "abs(" + a[0] + ")"; };
    cat.add(abs);
  }
  for (const auto& [n, f] : {std::pair<const char*, const char*>{"ceil", "ceil"}, {"ceiling", "ceil"}, {"floor", "floor"},
                             {"exp", "exp"}, {"sin", "sin"}, {"cos", "cos"}, {"tan", "tan"}, {"asin", "asin"},
                             {"acos", "acos"}, {"atan", "atan"}, {"degrees", "degrees"}, {"radians", "radians"},
                             {"sinh", "sinh"}, {"cosh", "cosh"}, {"tanh", "tanh"}})
    cat.add(inline_fn(n, {{{Float}, Float}}, f));
  cat.add(inline_fn("atan2", {{{Float, Float}, Float}}, "atan2"));
  cat.add(inline_fn("pi", {{{}, Float}}, "pi"));
  cat.add(inline_fn("sign", {{{Float}, Float}}, "sign"));
  cat.add(inline_fn("round", {{{Float}, Float}, {{Float, Int}, Float}}, "round"));
  cat.add(eval_fn("trunc", {{{Float}, Float}, {{Float, Int}, Float}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    const double x = a[0].as_float();
    if (a.size() == 1) return o.set_float(std::trunc(x));
    const double p = std::pow(10.0, double(std::clamp<std::int64_t>(a[1].as_int(), -300, 300)));
    o.set_float(std::trunc(x * p) / p);
  }));
  cat.add(eval_fn("sqrt", {{{Float}, Float}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    const double x = a[0].as_float();
    if (x < 0) return o.error("cannot take square root of a negative number");
    o.set_float(std::sqrt(x));
  }));
  cat.add(eval_fn("cbrt", {{{Float}, Float}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    o.set_float(std::cbrt(a[0].as_float()));
  }));
  for (const char* n : {"power", "pow"})
    cat.add(eval_fn(n, {{{Float, Float}, Float}}, [](Args a, ResultSink& o) {
      if (any_null(a)) return o.set_null();
      const double x = a[0].as_float(), y = a[1].as_float();
      if (x == 0 && y < 0) return o.error("zero raised to a negative power is undefined");
      if (x < 0 && std::floor(y) != y) return o.error("a negative number raised to a non-integer power yields a complex result");
      o.set_float(std::pow(x, y));
    }));
  auto log_fn = [](const char* name, double (*f)(double)) {
    return eval_fn(name, {{{T(K::Float)}, T(K::Float)}}, [f](Args a, ResultSink& o) {
      if (any_null(a)) return o.set_null();
      const double x = a[0].as_float();
      if (x == 0) return o.error("cannot take logarithm of zero");
      if (x < 0) return o.error("cannot take logarithm of a negative number");
      o.set_float(f(x));
    });
  };
  cat.add(log_fn("ln", [](double x) { return std::log(x); }));
  cat.add(log_fn("log10", [](double x) { return std::log10(x); }));
  {
    ScalarFunction log = eval_fn("log", {{{Float}, Float}, {{Float, Float}, Float}}, [](Args a, ResultSink& o) {
      if (any_null(a)) return o.set_null();
      const double x = a.size() == 2 ? a[1].as_float() : a[0].as_float();
      const double b = a.size() == 2 ? a[0].as_float() : 10.0;
      if (x == 0 || b == 0) return o.error("cannot take logarithm of zero");
      if (x < 0 || b < 0) return o.error("cannot take logarithm of a negative number");
      if (b == 1) return o.error("division by zero");
      o.set_float(std::log(x) / std::log(b));
    });
    cat.add(log);
  }
  {
    ScalarFunction mod;
    mod.name = "mod";
    mod.resolve = overloads("mod", {{{Int, Int}, Int}});
    mod.eval = [](Args a, ResultSink& o) {
      if (any_null(a)) return o.set_null();
      const auto x = a[0].as_int(), y = a[1].as_int();
      if (y == 0) return o.error("division by zero");
      o.set_int(y == -1 ? 0 : x % y);
    };
    cat.add(mod);
    ScalarFunction div = mod;
    div.name = "div";
    div.resolve = overloads("div", {{{Int, Int}, Int}});
    div.eval = [](Args a, ResultSink& o) {
      if (any_null(a)) return o.set_null();
      const auto x = a[0].as_int(), y = a[1].as_int();
      if (y == 0) return o.error("division by zero");
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return o.error("bigint out of range");
      o.set_int(x / y);
    };
    cat.add(div);
  }
  {
    ScalarFunction random;
    random.name = "random";
    random.volatility = Volatility::Volatile;
    random.resolve = overloads("random", {{{}, Float}});
    random.inline_sql = [](const std::vector<std::string>&, const std::vector<SqlType>&) {
      return std::string("(((random() >> 11) & 9007199254740991) / 9007199254740992.0)");
    };
    cat.add(random);
  }

  // ---- dates and times
  {
    ScalarFunction clock = eval_fn("clock_timestamp", {{{}, Ts}}, [](Args, ResultSink& o) { o.set_int(wall_clock_micros()); },
                                   Volatility::Volatile);
    cat.add(clock);
  }
  cat.add(eval_fn("date_part", {{{Text, Date}, Float}, {{Text, Ts}, Float}, {{Text, Iv}, Float}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string err;
    std::optional<double> v;
    if (a[1].type().kind == K::Interval) {
      auto iv = decode_interval(a[1].as_bytes());
      if (!iv) return o.set_null();
      v = interval_part(std::string(a[0].as_text()), *iv, err);
    } else {
      const bool is_date = a[1].type().kind == K::Date;
      const std::int64_t micros = is_date ? a[1].as_int() * dt::kMicrosPerDay : a[1].as_int();
      v = date_part(std::string(a[0].as_text()), micros, is_date, err);
    }
    if (!v) return o.error(err);
    o.set_float(*v);
  }));
  cat.add(eval_fn("date_trunc", {{{Text, Ts}, Ts}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    std::string err;
    auto v = date_trunc(std::string(a[0].as_text()), a[1].as_int(), err);
    if (!v) return o.error(err);
    o.set_int(*v);
  }));
  cat.add(eval_fn("to_timestamp", {{{Float}, Ts}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    const double s = a[0].as_float();
    if (!std::isfinite(s) || std::fabs(s) > 9.2e12) return o.error("timestamp out of range");
    o.set_int(std::int64_t(std::llround(s * 1e6)));
  }));
  cat.add(eval_fn("make_date", {{{Int, Int, Int}, Date}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    const auto y = a[0].as_int(), m = a[1].as_int(), d = a[2].as_int();
    if (m < 1 || m > 12 || d < 1 || d > std::int64_t(dt::days_in_month(y, unsigned(m))) || y == 0)
      return o.error("date field value out of range: " + std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
    o.set_int(dt::days_from_civil(y < 0 ? y + 1 : y, unsigned(m), unsigned(d)));
  }));
  cat.add(eval_fn("make_timestamp", {{{Int, Int, Int, Int, Int, Float}, Ts}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    const auto y = a[0].as_int(), m = a[1].as_int(), d = a[2].as_int(), h = a[3].as_int(), mi = a[4].as_int();
    const double s = a[5].as_float();
    if (m < 1 || m > 12 || d < 1 || d > std::int64_t(dt::days_in_month(y, unsigned(m))) || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s >= 61 || y == 0)
      return o.error("date/time field value out of range");
    o.set_int(dt::days_from_civil(y, unsigned(m), unsigned(d)) * dt::kMicrosPerDay + (h * 3600 + mi * 60) * dt::kMicrosPerSecond +
              std::int64_t(std::llround(s * 1e6)));
  }));
  cat.add(eval_fn("age", {{{Ts, Ts}, Iv}}, [](Args a, ResultSink& o) {
    if (any_null(a)) return o.set_null();
    // Symbolic difference: whole years and months, then days, then time.
    std::int64_t x = a[0].as_int(), y = a[1].as_int();
    const bool neg = x < y;
    if (neg) std::swap(x, y);
    auto cx = dt::civil_from_days(dt::floor_div(x, dt::kMicrosPerDay));
    auto cy = dt::civil_from_days(dt::floor_div(y, dt::kMicrosPerDay));
    std::int64_t tx = dt::floor_mod(x, dt::kMicrosPerDay), ty = dt::floor_mod(y, dt::kMicrosPerDay);
    std::int64_t months = (cx.year - cy.year) * 12 + std::int64_t(cx.month) - std::int64_t(cy.month);
    std::int64_t days = std::int64_t(cx.day) - std::int64_t(cy.day);
    std::int64_t micros = tx - ty;
    if (micros < 0) {
      micros += dt::kMicrosPerDay;
      --days;
    }
    if (days < 0) {
      --months;
      const unsigned pm = cx.month == 1 ? 12 : cx.month - 1;
      days += dt::days_in_month(cx.month == 1 ? cx.year - 1 : cx.year, pm);
    }
    dt::Interval iv{std::int32_t(months), std::int32_t(days), micros};
    if (neg) iv = {-iv.months, -iv.days, -iv.micros};
    o.set_bytes(encode_interval(iv));
  }));

  // ---- arrays
  {
    ScalarFunction alen;
    alen.name = "array_length";
    alen.resolve = [](std::vector<SqlType>& a) -> Result<SqlType> {
      if (a.size() != 2 || a[0].kind != K::List || !converts(a[1], T(K::Int))) return no_such_function("array_length", a);
      a[1] = T(K::Int);
      return T(K::Int);
    };
    alen.eval = [](Args a, ResultSink& o) {
      if (any_null(a) || a[1].as_int() != 1) return o.set_null();
      auto e = list_elements(a[0].as_bytes());
      if (!e || e->empty()) return o.set_null();
      o.set_int(std::int64_t(e->size()));
    };
    cat.add(alen);
    ScalarFunction card;
    card.name = "cardinality";
    card.resolve = [](std::vector<SqlType>& a) -> Result<SqlType> {
      if (a.size() != 1 || a[0].kind != K::List) return no_such_function("cardinality", a);
      return T(K::Int);
    };
    card.eval = [](Args a, ResultSink& o) {
      if (any_null(a)) return o.set_null();
      auto e = list_elements(a[0].as_bytes());
      if (!e) return o.set_null();
      o.set_int(std::int64_t(e->size()));
    };
    cat.add(card);
    ScalarFunction join;
    join.name = "array_to_string";
    join.resolve = [](std::vector<SqlType>& a) -> Result<SqlType> {
      if (a.size() < 2 || a.size() > 3 || a[0].kind != K::List) return no_such_function("array_to_string", a);
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (!converts(a[i], T(K::Text))) return no_such_function("array_to_string", a);
        a[i] = T(K::Text);
      }
      return T(K::Text);
    };
    join.eval = [](Args a, ResultSink& o) {
      if (a[0].is_null() || a[1].is_null()) return o.set_null();
      ArrayBuilder b(columnar_type(a[0].type()));
      if (!append_list_blob(b, a[0].type().element(), a[0].as_bytes())) return o.set_null();
      auto arr = b.finish();
      const Array& list = **arr;
      std::string out;
      bool first = true;
      std::optional<std::string> null_text;
      if (a.size() == 3 && !a[2].is_null()) null_text = std::string(a[2].as_text());
      auto [lo, hi] = list.list_range(0);
      for (auto k = lo; k < hi; ++k) {
        std::string item;
        if (list.child->is_null(k)) {
          if (!null_text) continue;
          item = *null_text;
        } else {
          item = pg_element_text(*list.child, k);
        }
        if (!first) out += a[1].as_text();
        out += item;
        first = false;
      }
      o.set_text(out);
    };
    cat.add(join);
  }

  // ---- aggregates
  {
    AggregateFunction count;
    count.name = "count";
    count.sqlite_name = "count";
    count.resolve = [](std::vector<SqlType>& a) -> Result<SqlType> {
      if (a.size() != 1) return no_such_function("count", a);
      return T(K::Int);
    };
    cat.add(count);
    AggregateFunction sum;
    sum.name = "sum";
    sum.sqlite_name = "sum";
    sum.resolve = [](std::vector<SqlType>& a) -> Result<SqlType> {
      if (a.size() != 1) return no_such_function("sum", a);
      if (a[0].kind == K::Int) return T(K::Int);
      if (a[0].is_numeric() || a[0].kind == K::Null || a[0].kind == K::Unknown) {
        a[0] = T(K::Float);
        return T(K::Float);
      }
      return no_such_function("sum", a);
    };
    cat.add(sum);
    AggregateFunction avg;
    avg.name = "avg";
    avg.sqlite_name = "avg";
    avg.resolve = numeric_to_float("avg");
    cat.add(avg);
    for (const char* n : {"min", "max"}) {
      AggregateFunction mm;
      mm.name = n;
      mm.sqlite_name = n;
      mm.resolve = [name = std::string(n)](std::vector<SqlType>& a) -> Result<SqlType> {
        if (a.size() != 1 || a[0].kind == K::Bytes) return no_such_function(name, a);
        if (a[0].kind == K::Unknown || a[0].kind == K::Null) a[0] = T(K::Text);
        return a[0];
      };
      cat.add(mm);
    }
    for (const auto& [n, f] : {std::pair<const char*, const char*>{"bool_and", "min"}, {"every", "min"}, {"bool_or", "max"}}) {
      AggregateFunction b;
      b.name = n;
      b.sqlite_name = f;
      b.resolve = overloads(n, {{{T(K::Bool)}, T(K::Bool)}});
      cat.add(b);
    }
    AggregateFunction sa;
    sa.name = "string_agg";
    sa.resolve = overloads("string_agg", {{{T(K::Text), T(K::Text)}, T(K::Text)}});
    sa.make = [](const std::vector<SqlType>&) { return std::make_unique<StringAgg>(); };
    cat.add(sa);
    AggregateFunction aa;
    aa.name = "array_agg";
    aa.resolve = [](std::vector<SqlType>& a) -> Result<SqlType> {
      if (a.size() != 1) return no_such_function("array_agg", a);
      if (a[0].kind == K::Unknown || a[0].kind == K::Null) a[0] = T(K::Text);
      return SqlType::list(a[0]);
    };
    aa.make = [](const std::vector<SqlType>& t) { return make_list_collector(t[0]); };
    cat.add(aa);
    for (const auto& [n, sample, root] : {std::tuple<const char*, bool, bool>{"stddev", true, true}, {"stddev_samp", true, true},
                                          {"stddev_pop", false, true}, {"variance", true, false},
                                          {"var_samp", true, false}, {"var_pop", false, false}}) {
      AggregateFunction v;
      v.name = n;
      v.resolve = numeric_to_float(n);
      v.make = [sample = sample, root = root](const std::vector<SqlType>&) {
        return std::make_unique<Variance>(sample, root);
      };
      cat.add(v);
    }
  }
}

}  // namespace ov::query::sql
