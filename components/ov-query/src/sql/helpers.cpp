// The helper functions the translator writes into SQLite text where
// SQLite's own behaviour differs from PostgreSQL's.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <unordered_map>

#include "ov/codec/msgpack.hpp"
#include "ov/util/text.hpp"
#include "sql/datetime.hpp"
#include "sql/numeric/aggregates.hpp"
#include "sql/eval_support.hpp"
#include "sql/text_forms.hpp"
#include "sql/translate.hpp"
#include "sql/value_forms.hpp"

namespace ov::query::sql {

using K = TypeKind;

// ---- shared pieces

std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  return out;
}

std::optional<std::string> pg_text_of(const ArgValue& a) {
  if (a.is_null()) return std::nullopt;
  switch (a.type().kind) {
    case K::Null: return std::nullopt;
    case K::Bool: return std::string(a.as_bool() ? "true" : "false");
    case K::Int: return std::to_string(a.as_int());
    case K::Float: case K::Real: return pg_float_text(a.as_float());
    case K::Text: case K::Unknown: return std::string(a.as_text());
    case K::Bytes: return pg_bytea_text(a.as_bytes());
    case K::Timestamp: return dt::pg_timestamp_text(a.as_int());
    case K::Date: return dt::date_text(a.as_int());
    case K::Interval: {
      auto iv = decode_interval(a.as_bytes());
      if (!iv) return std::nullopt;
      return dt::pg_interval_text(*iv);
    }
    case K::List: return list_blob_pg_text(a.type().element(), a.as_bytes());
  }
  return std::nullopt;
}

namespace {

Status int_range(double v) {
  if (std::isnan(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return Error("bigint out of range");
  return {};
}

}  // namespace

void cast_into(const ArgValue& a, const SqlType& to, ResultSink& out) {
  if (a.is_null()) return out.set_null();
  const SqlType& from = a.type();
  if (to.kind == K::Text || to.kind == K::Unknown) {
    auto t = pg_text_of(a);
    if (!t) return out.set_null();
    return out.set_text(*t);
  }
  if (from.is_textual()) {
    std::string text(a.as_text());
    switch (to.kind) {
      case K::Int: {
        auto v = parse_pg_int(text);
        if (!v.ok()) return out.error(v.message());
        return out.set_int(*v);
      }
      case K::Float: case K::Real: {
        auto v = parse_pg_float(text);
        if (!v.ok()) return out.error(v.message());
        return out.set_float(to.kind == K::Real ? double(float(*v)) : *v);
      }
      case K::Bool: {
        auto v = parse_pg_bool(text);
        if (!v.ok()) return out.error(v.message());
        return out.set_bool(*v);
      }
      case K::Bytes: {
        auto v = parse_pg_bytea(text);
        if (!v.ok()) return out.error(v.message());
        return out.set_bytes(*v);
      }
      case K::Timestamp: {
        auto v = dt::parse_timestamp(text);
        if (!v.ok()) return out.error(v.message());
        return out.set_int(*v);
      }
      case K::Date: {
        auto v = dt::parse_date(text);
        if (!v.ok()) return out.error(v.message());
        return out.set_int(*v);
      }
      case K::Interval: {
        auto v = dt::parse_interval(text);
        if (!v.ok()) return out.error(v.message());
        return out.set_bytes(encode_interval(*v));
      }
      case K::List: {
        if (to.is_vector()) {
          auto v = a.as_vector();
          if (!v) return out.error("invalid input syntax for type vector: \"" + text + "\"");
          return out.set_vector(*v);
        }
        // Element by element through the array literal reader.
        ArrayBuilder b(columnar_type(to));
        std::string_view s = ov::util::trim_ascii_ws(text);
        if (s.size() < 2 || s.front() != '{' || s.back() != '}')
          return out.error("malformed array literal: \"" + text + "\"");
        std::vector<std::string> items;
        std::string cur;
        bool quoted = false, any = false;
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
          const char c = s[i];
          if (c == '"') { quoted = !quoted; any = true; continue; }
          if (c == '\\' && i + 2 < s.size()) { cur += s[++i]; continue; }
          if (c == ',' && !quoted) { items.push_back(cur); cur.clear(); continue; }
          cur += c;
          any = true;
        }
        if (any || !cur.empty()) items.push_back(cur);
        b.begin_list();
        for (auto& item : items) {
          std::string_view t = ov::util::trim_ascii_ws(item);
          if (ov::util::ascii_lower(t) == "null") { b.item().append_null(); continue; }
          switch (to.element().kind) {
            case K::Int: { auto v = parse_pg_int(t); if (!v.ok()) return out.error(v.message()); b.item().append_int(*v); break; }
            case K::Float: case K::Real: { auto v = parse_pg_float(t); if (!v.ok()) return out.error(v.message()); b.item().append_float(*v); break; }
            case K::Bool: { auto v = parse_pg_bool(t); if (!v.ok()) return out.error(v.message()); b.item().append_bool(*v); break; }
            default: b.item().append_bytes(t); break;
          }
        }
        b.end_list();
        auto arr = b.finish();
        if (!arr.ok()) return out.error(arr.message());
        return out.set_bytes(encode_list_row(**arr, 0));
      }
      default: break;
    }
  }
  switch (from.kind) {
    case K::Int:
      if (to.kind == K::Float || to.kind == K::Real) return out.set_float(double(a.as_int()));
      if (to.kind == K::Bool) return out.set_bool(a.as_int() != 0);
      break;
    case K::Float: case K::Real:
      if (to.kind == K::Int) {
        const double r = std::nearbyint(a.as_float());
        if (auto st = int_range(r); !st.ok()) return out.error(st.message());
        return out.set_int(std::int64_t(r));
      }
      if (to.kind == K::Float) return out.set_float(a.as_float());
      break;
    case K::Bool:
      if (to.kind == K::Int) return out.set_int(a.as_bool() ? 1 : 0);
      break;
    case K::Timestamp:
      if (to.kind == K::Date) return out.set_int(dt::floor_div(a.as_int(), dt::kMicrosPerDay));
      break;
    case K::Date:
      if (to.kind == K::Timestamp) return out.set_int(a.as_int() * dt::kMicrosPerDay);
      break;
    case K::List:
      if (to.kind == K::List) {
        ArrayBuilder src(columnar_type(from));
        if (!append_list_blob(src, from.element(), a.as_bytes())) return out.set_null();
        auto arr = src.finish();
        if (!arr.ok()) return out.error(arr.message());
        const Array& list = **arr;
        ArrayBuilder dst(columnar_type(to));
        dst.begin_list();
        auto [lo, hi] = list.list_range(0);
        for (auto k = lo; k < hi; ++k) {
          const Array& c = *list.child;
          if (c.is_null(k)) { dst.item().append_null(); continue; }
          const auto tk = to.element().kind;
          double num = 0;
          bool is_num = true;
          switch (c.type.id) {
            case TypeId::Int64: num = double(c.int64_at(k)); break;
            case TypeId::Float64: num = c.float64_at(k); break;
            case TypeId::Float32: num = double(c.float32_at(k)); break;
            case TypeId::Boolean: num = c.bool_at(k) ? 1 : 0; break;
            default: is_num = false; break;
          }
          if (tk == K::Text) {
            dst.item().append_bytes(c.type.id == TypeId::Utf8 ? std::string(c.bytes_at(k)) : pg_array_text(list, 0));
          } else if (is_num && (tk == K::Float || tk == K::Real)) {
            dst.item().append_float(num);
          } else if (is_num && tk == K::Int) {
            const double r = std::nearbyint(num);
            if (auto st = int_range(r); !st.ok()) return out.error(st.message());
            dst.item().append_int(std::int64_t(r));
          } else if (c.type.id == TypeId::Utf8 && (tk == K::Int || tk == K::Float || tk == K::Real)) {
            if (tk == K::Int) {
              auto v = parse_pg_int(c.bytes_at(k));
              if (!v.ok()) return out.error(v.message());
              dst.item().append_int(*v);
            } else {
              auto v = parse_pg_float(c.bytes_at(k));
              if (!v.ok()) return out.error(v.message());
              dst.item().append_float(*v);
            }
          } else {
            return out.error("cannot cast type " + pg_type_name(from) + " to " + pg_type_name(to));
          }
        }
        dst.end_list();
        auto res = dst.finish();
        if (!res.ok()) return out.error(res.message());
        return out.set_bytes(encode_list_row(**res, 0));
      }
      break;
    default: break;
  }
  out.error("cannot cast type " + pg_type_name(from) + " to " + pg_type_name(to));
}

std::optional<std::vector<PlainValue>> list_elements(std::string_view blob) {
  ov::codec::Reader r(blob);
  auto n = r.read_array_header();
  if (!n.ok() || !r.enter().ok()) return std::nullopt;
  std::vector<PlainValue> out;
  out.reserve(std::min<std::uint32_t>(*n, std::uint32_t(blob.size())));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto m = r.peek_marker();
    if (!m.ok()) return std::nullopt;
    const auto fam = ov::codec::family_of(*m);
    if (*m == 0xc0) {
      if (!r.read_nil().ok()) return std::nullopt;
      out.emplace_back(std::monostate{});
    } else if (*m == 0xc2 || *m == 0xc3) {
      auto v = r.read_bool();
      if (!v.ok()) return std::nullopt;
      out.emplace_back(std::int64_t(*v));
    } else if (*m == 0xca || *m == 0xcb) {
      auto v = r.read_f64();
      if (!v.ok()) return std::nullopt;
      out.emplace_back(*v);
    } else if (fam == ov::codec::Family::Str || fam == ov::codec::Family::Bin) {
      auto v = r.read_bin();
      if (!v.ok()) return std::nullopt;
      out.emplace_back(std::string(ov::codec::as_text(*v)));
    } else if (fam == ov::codec::Family::Array) {
      // A nested list stays as its own blob.
      const std::size_t start = r.position();
      if (!r.skip().ok()) return std::nullopt;
      out.emplace_back(std::string(blob.substr(start, r.position() - start)));
    } else {
      auto v = r.read_int();
      if (!v.ok()) return std::nullopt;
      out.emplace_back(*v);
    }
  }
  return out;
}

PlainValue plain_of(const ArgValue& a) {
  switch (a.storage()) {
    case ArgValue::Storage::Null: return std::monostate{};
    case ArgValue::Storage::Integer: return a.as_int();
    case ArgValue::Storage::Real: return a.as_float();
    case ArgValue::Storage::Text: return std::string(a.as_text());
    case ArgValue::Storage::Blob: return std::string(a.as_bytes());
  }
  return std::monostate{};
}

int compare_plain(const PlainValue& a, const PlainValue& b) {
  auto num = [](const PlainValue& v) -> std::optional<double> {
    if (auto i = std::get_if<std::int64_t>(&v)) return double(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b)) {
    auto x = std::get<std::int64_t>(a), y = std::get<std::int64_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  auto na = num(a), nb = num(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;
  if (nb) return 1;
  const auto& x = std::get<std::string>(a);
  const auto& y = std::get<std::string>(b);
  const int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void set_plain(ResultSink& out, const SqlType& t, const PlainValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return out.set_null();
  switch (t.kind) {
    case K::Bool: return out.set_bool(std::get<std::int64_t>(v) != 0);
    case K::Int: case K::Timestamp: case K::Date:
      if (auto d = std::get_if<double>(&v)) return out.set_int(std::int64_t(*d));
      return out.set_int(std::get<std::int64_t>(v));
    case K::Float: case K::Real:
      if (auto i = std::get_if<std::int64_t>(&v)) return out.set_float(double(*i));
      return out.set_float(std::get<double>(v));
    case K::Text: case K::Unknown: return out.set_text(std::get<std::string>(v));
    default:
      if (auto s = std::get_if<std::string>(&v)) return out.set_bytes(*s);
      return out.set_null();
  }
}

// ---- LIKE with PostgreSQL's rules: % and _ over characters, backslash
// (or the given character) escaping, case-sensitive unless ILIKE.

namespace {

std::u32string decode(std::string_view s, bool fold) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = ov::util::decode_utf8(s, i, cp);
    i += n ? n : 1;
    out.push_back(fold ? char32_t(u_tolower(UChar32(cp))) : cp);
  }
  return out;
}

Result<bool> like_match(std::string_view text, std::string_view pattern, std::optional<char32_t> escape, bool fold) {
  const std::u32string t = decode(text, fold);
  const std::u32string raw = decode(pattern, fold);
  // Pattern items: literal characters (escaped or not), '_' and '%'.
  struct Item {
    enum { Lit, One, Any } kind;
    char32_t c;
  };
  std::vector<Item> p;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (escape && raw[i] == *escape) {
      if (i + 1 >= raw.size()) return Error("LIKE pattern must not end with escape character");
      p.push_back({Item::Lit, raw[++i]});
    } else if (raw[i] == U'%') {
      if (p.empty() || p.back().kind != Item::Any) p.push_back({Item::Any, 0});
    } else if (raw[i] == U'_') {
      p.push_back({Item::One, 0});
    } else {
      p.push_back({Item::Lit, raw[i]});
    }
  }
  // Greedy matching with one backtrack point (the last %), linear in practice.
  std::size_t ti = 0, pi = 0, star_p = SIZE_MAX, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi].kind == Item::One || (p[pi].kind == Item::Lit && p[pi].c == t[ti]))) {
      ++ti;
      ++pi;
    } else if (pi < p.size() && p[pi].kind == Item::Any) {
      star_p = pi++;
      star_t = ti;
    } else if (star_p != SIZE_MAX) {
      pi = star_p + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Item::Any) ++pi;
  return pi == p.size();
}

void like_eval(std::span<const ArgValue> args, ResultSink& out, bool fold) {
  for (const auto& a : args)
    if (a.is_null()) return out.set_null();
  std::optional<char32_t> esc = U'\\';
  if (args.size() == 3) {
    auto e = decode(args[2].as_text(), false);
    if (e.size() > 1) return out.error("invalid escape string");
    esc = e.empty() ? std::nullopt : std::optional<char32_t>(e[0]);
  }
  auto r = like_match(args[0].as_text(), args[1].as_text(), esc, fold);
  if (!r.ok()) return out.error(r.message());
  out.set_bool(*r);
}

// Compiled patterns of this thread's statements, most recent first.
const RE2* cached_regex(const std::string& pattern, bool icase, std::string& error) {
  struct Entry {
    std::string key;
    std::unique_ptr<RE2> re;
  };
  thread_local std::list<Entry> cache;
  const std::string key = std::string(icase ? "i:" : "c:") + pattern;
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (it->key == key) {
      cache.splice(cache.begin(), cache, it);
      return cache.front().re.get();
    }
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!icase);
  o.set_max_mem(8 << 20);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) {
    error = "invalid regular expression: " + re->error();
    return nullptr;
  }
  cache.push_front({key, std::move(re)});
  if (cache.size() > 32) cache.pop_back();
  return cache.front().re.get();
}

void regex_eval(std::span<const ArgValue> args, ResultSink& out, bool icase) {
  if (args[0].is_null() || args[1].is_null()) return out.set_null();
  std::string err;
  const RE2* re = cached_regex(std::string(args[1].as_text()), icase, err);
  if (!re) return out.error(err);
  out.set_bool(RE2::PartialMatch(args[0].as_text(), *re));
}

// ---- checked integer arithmetic

ScalarFunction checked(std::string name, bool (*op)(std::int64_t, std::int64_t, std::int64_t*)) {
  ScalarFunction f;
  f.name = std::move(name);
  f.eval = [op](std::span<const ArgValue> a, ResultSink& out) {
    if (a[0].is_null() || a[1].is_null()) return out.set_null();
    std::int64_t r;
    if (op(a[0].as_int(), a[1].as_int(), &r)) return out.error("bigint out of range");
    out.set_int(r);
  };
  return f;
}

ScalarFunction named(std::string name, std::function<void(std::span<const ArgValue>, ResultSink&)> eval) {
  ScalarFunction f;
  f.name = std::move(name);
  f.eval = std::move(eval);
  return f;
}

std::optional<dt::Interval> interval_arg(const ArgValue& a) { return decode_interval(a.as_bytes()); }

// ---- aggregates of subquery expressions

class SingleRow : public Accumulator {
 public:
  Status update(std::span<const ArgValue> args) override {
    if (seen_) return Error("more than one row returned by a subquery used as an expression");
    seen_ = true;
    value_ = plain_of(args[0]);
    return {};
  }
  void finish(ResultSink& out) override {
    if (auto i = std::get_if<std::int64_t>(&value_)) return out.set_int(*i);
    if (auto d = std::get_if<double>(&value_)) return out.set_float(*d);
    if (auto s = std::get_if<std::string>(&value_)) {
      const auto& t = out.result_type();
      if (t.is_textual()) return out.set_text(*s);
      return out.set_bytes(*s);
    }
    out.set_null();
  }

 private:
  bool seen_ = false;
  PlainValue value_;
};

}  // namespace

// Collects argument values into a list blob of the argument's type
// (ARRAY(subquery), array_agg).
class ListCollector : public Accumulator {
 public:
  explicit ListCollector(SqlType elem) : elem_(std::move(elem)) {}
  Status update(std::span<const ArgValue> args) override {
    const ArgValue& a = args[0];
    ++count_;
    if (a.is_null()) {
      w_.write_nil();
      return {};
    }
    switch (elem_.kind) {
      case K::Bool: w_.write_bool(a.as_bool()); break;
      case K::Int: case K::Timestamp: case K::Date: w_.write_int(a.as_int()); break;
      case K::Float: w_.write_f64(a.as_float()); break;
      case K::Real: w_.write_f32(float(a.as_float())); break;
      case K::Text: case K::Unknown: w_.write_str(a.as_text()); break;
      case K::List: w_.write_raw(ov::codec::as_bytes(a.as_bytes())); break;
      default: w_.write_bin(a.as_bytes()); break;
    }
    if (w_.size() > (std::size_t(256) << 20)) return Error("array_agg: array exceeds 268435456 bytes");
    return {};
  }
  void finish(ResultSink& out) override {
    if (count_ == 0) return out.set_null();
    ov::codec::Writer head;
    head.write_array_header(count_);
    std::string blob(reinterpret_cast<const char*>(head.bytes().data()), head.size());
    blob.append(reinterpret_cast<const char*>(w_.bytes().data()), w_.size());
    out.set_bytes(blob);
  }

 private:
  SqlType elem_;
  std::size_t count_ = 0;
  ov::codec::Writer w_;
};

std::unique_ptr<Accumulator> make_list_collector(const SqlType& elem) { return std::make_unique<ListCollector>(elem); }

const FunctionCatalog& helper_functions() {
  static const FunctionCatalog cat = [] {
    FunctionCatalog c;
    numeric::add_zscore_helpers(c);
    c.add(checked("iadd", [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_add_overflow(a, b, r); }));
    c.add(checked("isub", [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_sub_overflow(a, b, r); }));
    c.add(checked("imul", [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_mul_overflow(a, b, r); }));
    c.add(named("ineg", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null()) return out.set_null();
      const auto v = a[0].as_int();
      if (v == std::numeric_limits<std::int64_t>::min()) return out.error("bigint out of range");
      out.set_int(-v);
    }));
    c.add(named("idiv", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null() || a[1].is_null()) return out.set_null();
      const auto x = a[0].as_int(), y = a[1].as_int();
      if (y == 0) return out.error("division by zero");
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return out.error("bigint out of range");
      out.set_int(x / y);
    }));
    c.add(named("imod", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null() || a[1].is_null()) return out.set_null();
      const auto x = a[0].as_int(), y = a[1].as_int();
      if (y == 0) return out.error("division by zero");
      out.set_int(y == -1 ? 0 : x % y);
    }));
    c.add(named("fdiv", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null() || a[1].is_null()) return out.set_null();
      const double y = a[1].as_float();
      if (y == 0) return out.error("division by zero");
      out.set_float(a[0].as_float() / y);
    }));
    c.add(named("cast", [](std::span<const ArgValue> a, ResultSink& out) { cast_into(a[0], out.result_type(), out); }));
    c.add(named("like", [](std::span<const ArgValue> a, ResultSink& out) { like_eval(a, out, false); }));
    c.add(named("ilike", [](std::span<const ArgValue> a, ResultSink& out) { like_eval(a, out, true); }));
    c.add(named("regex_match", [](std::span<const ArgValue> a, ResultSink& out) { regex_eval(a, out, false); }));
    c.add(named("regex_imatch", [](std::span<const ArgValue> a, ResultSink& out) { regex_eval(a, out, true); }));
    c.add(named("limit_count", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null()) return out.set_int(-1);
      if (a[0].as_int() < 0) return out.error("LIMIT must not be negative");
      out.set_int(a[0].as_int());
    }));
    c.add(named("limit_offset", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null()) return out.set_int(0);
      if (a[0].as_int() < 0) return out.error("OFFSET must not be negative");
      out.set_int(a[0].as_int());
    }));
    c.add(named("array", [](std::span<const ArgValue> a, ResultSink& out) {
      ListCollector l(out.result_type().element());
      for (const auto& x : a)
        if (auto st = l.update(std::span<const ArgValue>(&x, 1)); !st.ok()) return out.error(st.message());
      if (a.empty()) return out.set_bytes(std::string("\x90", 1));
      l.finish(out);
    }));
    c.add(named("subscript", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null() || a[1].is_null()) return out.set_null();
      auto elems = list_elements(a[0].as_bytes());
      const auto i = a[1].as_int();
      if (!elems || i < 1 || std::uint64_t(i) > elems->size()) return out.set_null();
      set_plain(out, out.result_type(), (*elems)[std::size_t(i - 1)]);
    }));
    // op ANY (array) / op ALL (array), three-valued.
    const std::pair<const char*, bool (*)(int)> cmps[] = {
        {"eq", [](int c) { return c == 0; }}, {"ne", [](int c) { return c != 0; }},
        {"lt", [](int c) { return c < 0; }},  {"le", [](int c) { return c <= 0; }},
        {"gt", [](int c) { return c > 0; }},  {"ge", [](int c) { return c >= 0; }}};
    for (const auto& [suffix, test] : cmps) {
      for (bool any : {true, false}) {
        auto t = test;
        c.add(named(std::string(any ? "any_" : "all_") + suffix, [t, any](std::span<const ArgValue> a, ResultSink& out) {
          if (a[1].is_null()) return out.set_null();
          auto elems = list_elements(a[1].as_bytes());
          if (!elems) return out.set_null();
          const bool x_null = a[0].is_null();
          const PlainValue x = plain_of(a[0]);
          bool saw_null = false;
          for (const auto& e : *elems) {
            if (x_null || std::holds_alternative<std::monostate>(e)) {
              saw_null = true;
              continue;
            }
            const bool hit = t(compare_plain(x, e));
            if (any && hit) return out.set_bool(true);
            if (!any && !hit) return out.set_bool(false);
          }
          if (saw_null) return out.set_null();
          out.set_bool(!any);
        }));
      }
    }
    // Dates and times.
    c.add(named("ts_add", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null() || a[1].is_null()) return out.set_null();
      auto iv = interval_arg(a[1]);
      if (!iv) return out.set_null();
      auto r = dt::add_interval(a[0].as_int(), *iv);
      if (!r.ok()) return out.error(r.message());
      out.set_int(*r);
    }));
    c.add(named("ts_sub", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null() || a[1].is_null()) return out.set_null();
      auto iv = interval_arg(a[1]);
      if (!iv) return out.set_null();
      auto r = dt::add_interval(a[0].as_int(), {-iv->months, -iv->days, -iv->micros});
      if (!r.ok()) return out.error(r.message());
      out.set_int(*r);
    }));
    c.add(named("ts_diff", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null() || a[1].is_null()) return out.set_null();
      std::int64_t d;
      if (__builtin_sub_overflow(a[0].as_int(), a[1].as_int(), &d)) return out.error("interval out of range");
      // PostgreSQL shows whole days as days, the rest as time.
      const std::int64_t days = d / dt::kMicrosPerDay;
      out.set_bytes(encode_interval({0, std::int32_t(days), d - days * dt::kMicrosPerDay}));
    }));
    auto iv2 = [](std::string name, int sign) {
      return named(std::move(name), [sign](std::span<const ArgValue> a, ResultSink& out) {
        if (a[0].is_null() || a[1].is_null()) return out.set_null();
        auto x = interval_arg(a[0]), y = interval_arg(a[1]);
        if (!x || !y) return out.set_null();
        dt::Interval r;
        if (__builtin_add_overflow(x->months, sign * y->months, &r.months) ||
            __builtin_add_overflow(x->days, sign * y->days, &r.days) ||
            __builtin_add_overflow(x->micros, sign * y->micros, &r.micros))
          return out.error("interval out of range");
        out.set_bytes(encode_interval(r));
      });
    };
    c.add(iv2("iv_add", 1));
    c.add(iv2("iv_sub", -1));
    c.add(named("iv_neg", [](std::span<const ArgValue> a, ResultSink& out) {
      if (a[0].is_null()) return out.set_null();
      auto x = interval_arg(a[0]);
      if (!x) return out.set_null();
      out.set_bytes(encode_interval({-x->months, -x->days, -x->micros}));
    }));
    auto iv_scale = [](std::string name, bool divide) {
      return named(std::move(name), [divide](std::span<const ArgValue> a, ResultSink& out) {
        if (a[0].is_null() || a[1].is_null()) return out.set_null();
        auto x = interval_arg(a[0]);
        if (!x) return out.set_null();
        double f = a[1].as_float();
        if (divide) {
          if (f == 0) return out.error("division by zero");
          f = 1 / f;
        }
        // Fractions cascade down as PostgreSQL does: months to days, days to time.
        const long double months = (long double)x->months * f;
        const long double whole_m = std::trunc(months);
        const long double days = (long double)x->days * f + (months - whole_m) * 30;
        const long double whole_d = std::trunc(days);
        const long double micros = (long double)x->micros * f + (days - whole_d) * dt::kMicrosPerDay;
        if (std::fabs(whole_m) > 2147483647.0L || std::fabs(whole_d) > 2147483647.0L ||
            std::fabs(micros) > 9.2e18L)
          return out.error("interval out of range");
        out.set_bytes(encode_interval({std::int32_t(whole_m), std::int32_t(whole_d), std::int64_t(std::llroundl(micros))}));
      });
    };
    c.add(iv_scale("iv_mul", false));
    c.add(iv_scale("iv_div", true));

    AggregateFunction single;
    single.name = "single_row";
    single.make = [](const std::vector<SqlType>&) { return std::make_unique<SingleRow>(); };
    c.add(single);
    AggregateFunction rows;
    rows.name = "array_of_rows";
    rows.make = [](const std::vector<SqlType>& t) { return std::make_unique<ListCollector>(t[0]); };
    c.add(rows);
    return c;
  }();
  return cat;
}

}  // namespace ov::query::sql
