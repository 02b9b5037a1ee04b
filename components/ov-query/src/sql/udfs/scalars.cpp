// The system's scalar SQL functions: property accessors, decay, vector
// measures, time buckets, text search, ranges and greatest/least. Every
// row is judged on its own cells; unusable cells give null rows, and only
// wrong argument counts and types fail (while the statement is bound).
#include "sql/udfs/scalars.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "ov/codec/msgpack.hpp"
#include "ov/text/bm25.hpp"
#include "ov/types/value.hpp"
#include "ov/util/text.hpp"
#include "sql/eval_support.hpp"
#include "sql/udfs/readers.hpp"

namespace ov::query::sql::udfs {

namespace {

using K = TypeKind;
using Args = std::span<const ArgValue>;
using ov::types::Value;

SqlType T(K k) { return SqlType::of(k); }

// A system function of `arity` arguments of any type (any count when
// `arity` is negative); other counts fail with `arity_error`.
ScalarFunction any_args(std::string name, int arity, SqlType result, std::string arity_error,
                        std::function<void(Args, ResultSink&)> eval) {
  ScalarFunction f;
  f.name = name;
  f.naming = ColumnNaming::System;
  f.resolve = [arity, result, arity_error](std::vector<SqlType>& args) -> Result<SqlType> {
    if (arity >= 0 && args.size() != std::size_t(arity)) return Error(arity_error);
    return result;
  };
  f.eval = std::move(eval);
  return f;
}

// ---- property accessors

constexpr int kMaxPropsNesting = 1023;

std::optional<Value> decode_json(ov::codec::Reader& r, int depth) {
  auto m = r.peek_marker();
  if (!m.ok()) return std::nullopt;
  const std::uint8_t b = *m;
  if (b == 0xc0) {
    if (!r.read_nil().ok()) return std::nullopt;
    return Value();
  }
  if (b == 0xc2 || b == 0xc3) {
    auto v = r.read_bool();
    if (!v.ok()) return std::nullopt;
    return Value(*v);
  }
  if (b <= 0x7f || (b >= 0xcc && b <= 0xcf)) {
    auto v = r.read_uint();
    if (!v.ok()) return std::nullopt;
    return Value::u64(*v);
  }
  if (b >= 0xe0 || (b >= 0xd0 && b <= 0xd3)) {
    auto v = r.read_int();
    if (!v.ok()) return std::nullopt;
    return *v >= 0 ? Value::u64(std::uint64_t(*v)) : Value::i64(*v);
  }
  if (b == 0xca || b == 0xcb) {
    double d = 0;
    if (b == 0xca) {
      auto v = r.read_f32();
      if (!v.ok()) return std::nullopt;
      d = *v;
    } else {
      auto v = r.read_f64();
      if (!v.ok()) return std::nullopt;
      d = *v;
    }
    if (!std::isfinite(d)) return Value();
    return Value::f64(d);
  }
  if ((b >= 0xa0 && b <= 0xbf) || (b >= 0xd9 && b <= 0xdb)) {
    auto v = r.read_str();
    if (!v.ok() || !ov::util::valid_utf8(*v)) return std::nullopt;
    return Value(std::string(*v));
  }
  const bool is_array = (b >= 0x90 && b <= 0x9f) || b == 0xdc || b == 0xdd;
  const bool is_map = (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf;
  if (!is_array && !is_map) return std::nullopt;  // binary, extension, reserved
  if (depth >= kMaxPropsNesting) return std::nullopt;
  if (is_array) {
    auto n = r.read_array_header();
    if (!n.ok() || *n > r.remaining()) return std::nullopt;
    ov::types::Array out;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto v = decode_json(r, depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  auto n = r.read_map_header();
  if (!n.ok() || *n > r.remaining()) return std::nullopt;
  ov::types::Object out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = decode_json(r, depth + 1);
    if (!key || !key->is_string()) return std::nullopt;
    auto v = decode_json(r, depth + 1);
    if (!v) return std::nullopt;
    out.insert_or_assign(key->as_string(), std::move(*v));
  }
  return Value(std::move(out));
}

// The value under `key` at the top level of a property blob.
std::optional<Value> lookup_props_key(std::string_view blob, std::string_view key) {
  ov::codec::Reader r(blob, std::int16_t(kMaxPropsNesting + 8));
  auto v = decode_json(r, 0);
  if (!v || !r.at_end() || !v->is_object()) return std::nullopt;
  const Value* found = v->find(key);
  if (!found) return std::nullopt;
  return *found;
}

enum class JsonAs : std::uint8_t { Text, F64, I64 };

Result<SqlType> resolve_json_get(std::string_view name, std::vector<SqlType>& args, SqlType result) {
  if (args.size() != 2) return no_such_function(name, args);
  if (args[0].kind != K::Bytes && args[0].kind != K::Null) return Error("json_get: first argument must be Binary (props)");
  if (!args[1].is_textual() && args[1].kind != K::Null) return Error("json_get: second argument must be Utf8 (key)");
  args[1] = T(K::Text);
  return result;
}

ScalarFunction json_get_fn(std::string name, JsonAs as) {
  const SqlType result = T(as == JsonAs::Text ? K::Text : as == JsonAs::F64 ? K::Float : K::Int);
  ScalarFunction f;
  f.name = name;
  f.naming = ColumnNaming::System;
  f.resolve = [name, result](std::vector<SqlType>& args) { return resolve_json_get(name, args, result); };
  f.eval = [as](Args a, ResultSink& out) {
    if (a[0].is_null() || a[1].is_null()) return out.set_null();
    auto v = lookup_props_key(a[0].as_bytes(), a[1].as_text());
    if (!v || v->is_null()) return out.set_null();
    switch (as) {
      case JsonAs::Text:
        if (v->is_string()) return out.set_text(v->as_string());
        return out.set_text(ov::types::to_json_text(*v, false));
      case JsonAs::F64:
        if (v->is_string()) {
          auto f = parse_float_text(v->as_string());
          return f ? out.set_float(*f) : out.set_null();
        }
        if (v->is_number()) return out.set_float(*v->number_f64());
        return out.set_null();
      case JsonAs::I64:
        if (v->is_string()) {
          auto i = parse_decimal_i64(v->as_string());
          return i ? out.set_int(*i) : out.set_null();
        }
        if (v->is_int()) return out.set_int(v->as_int());
        if (v->is_uint() && v->as_uint() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
          return out.set_int(std::int64_t(v->as_uint()));
        return out.set_null();
    }
  };
  return f;
}

ScalarFunction doxal_decay_fn() {
  ScalarFunction f;
  f.name = "doxal_decay";
  f.naming = ColumnNaming::System;
  f.resolve = [](std::vector<SqlType>& args) {
    return resolve_float_args(args, 3, "doxal_decay", "doxal_decay: arguments must be Float64");
  };
  f.eval = [](Args a, ResultSink& out) {
    if (a[0].is_null() || a[1].is_null() || a[2].is_null()) return out.set_null();
    const double value = a[0].as_float(), t_ref = a[1].as_float(), t_now = a[2].as_float();
    if (!(t_now > t_ref)) return out.set_float(value);
    constexpr double kRate = -0.023104906018664842;  // -ln 2 / 30 days
    out.set_float(value * std::exp(((t_now - t_ref) / 86400.0) * kRate));
  };
  return f;
}

// ---- vector functions

using Measure = std::optional<double> (*)(std::span<const float>, std::span<const float>);

// The vector of argument `i`; a constant argument (a literal) is read once
// per statement, not once per row.
std::optional<std::vector<float>> vector_arg(Args a, std::size_t i, ResultSink& out) {
  using Vec = std::optional<std::vector<float>>;
  if (auto* kept = static_cast<Vec*>(out.cached(int(i)))) return *kept;
  Vec v = vector_at(a[i]);
  out.cache(int(i), new Vec(v), [](void* p) { delete static_cast<Vec*>(p); });
  return v;
}

ScalarFunction vector_distance_fn(std::string name, Measure kernel) {
  return any_args(name, 2, T(K::Float), name + " expects exactly 2 arguments", [kernel](Args a, ResultSink& out) {
    auto x = vector_arg(a, 0, out);
    auto y = vector_arg(a, 1, out);
    if (!x || !y) return out.set_null();
    auto d = kernel(*x, *y);
    return d ? out.set_float(*d) : out.set_null();
  });
}

ScalarFunction cosine_sim_fn() {
  return any_args("cosine_sim", 2, T(K::Float), "cosine_sim expects exactly 2 arguments", [](Args a, ResultSink& out) {
    auto x = vector_arg(a, 0, out);
    auto y = vector_arg(a, 1, out);
    if (!x || !y || x->size() != y->size()) return out.set_null();
    double dot = 0, nx = 0, ny = 0;
    for (std::size_t i = 0; i < x->size(); ++i) {
      dot += double((*x)[i]) * double((*y)[i]);
      nx += double((*x)[i]) * double((*x)[i]);
      ny += double((*y)[i]) * double((*y)[i]);
    }
    if (nx == 0 || ny == 0) return out.set_null();
    out.set_float(dot / (std::sqrt(nx) * std::sqrt(ny)));
  });
}

ScalarFunction l2_normalize_fn() {
  return any_args("l2_normalize", 1, SqlType::list(T(K::Real)), "l2_normalize expects exactly 1 argument",
                  [](Args a, ResultSink& out) {
                    auto x = vector_at(a[0]);
                    if (!x) return out.set_null();
                    double sum = 0;
                    for (float v : *x) sum += double(v) * double(v);
                    if (sum != 0) {
                      const double norm = std::sqrt(sum);
                      for (float& v : *x) v = float(double(v) / norm);
                    }
                    out.set_vector(*x);
                  });
}

// ---- time buckets

std::optional<std::int64_t> unit_seconds(std::string_view unit_text) {
  std::string u = ov::util::ascii_lower(unit_text);
  if (u != "s")
    while (!u.empty() && u.back() == 's') u.pop_back();
  if (u == "s" || u == "sec" || u == "second") return 1;
  if (u == "m" || u == "min" || u == "minute") return 60;
  if (u == "h" || u == "hr" || u == "hour") return 3600;
  if (u == "d" || u == "day") return 86400;
  if (u == "w" || u == "week") return 604800;
  return std::nullopt;
}

std::optional<std::int64_t> bucket_width(const ArgValue& a) {
  auto text = text_at(a);
  if (!text) return int_at(a);
  const std::string_view trimmed = ov::util::trim_unicode_ws(*text);
  if (auto n = parse_decimal_i64(trimmed)) return n;
  const auto pieces = split_unicode_space(trimmed);
  if (pieces.size() < 2) return std::nullopt;
  auto n = parse_decimal_i64(pieces[0]);
  auto per = unit_seconds(pieces[1]);
  if (!n || !per) return std::nullopt;
  std::int64_t w = 0;
  if (__builtin_mul_overflow(*n, *per, &w)) return std::nullopt;  // no such width
  return w;
}

ScalarFunction time_bucket_fn() {
  return any_args("time_bucket", 2, T(K::Int), "time_bucket expects exactly 2 arguments (width, ts)",
                  [](Args a, ResultSink& out) {
                    auto width = bucket_width(a[0]);
                    if (!width || *width <= 0) return out.set_null();
                    auto ts = int_at(a[1]);
                    if (!ts) return out.set_null();
                    std::int64_t q = *ts / *width;
                    if (*ts % *width != 0 && *ts < 0) --q;
                    std::int64_t start = 0;
                    // A bucket start outside the 64-bit range has no value.
                    if (__builtin_mul_overflow(q, *width, &start)) return out.set_null();
                    out.set_int(start);
                  });
}

// ---- text search

std::string ascii_lower(std::string_view s) { return ov::util::ascii_lower(s); }

ScalarFunction bm25_match_fn() {
  return any_args("bm25_match", 2, T(K::Bool), "bm25_match expects exactly 2 arguments (col, query)",
                  [](Args a, ResultSink& out) {
                    auto col = text_at(a[0]);
                    auto query = text_at(a[1]);
                    if (!col || !query) return out.set_null();
                    const std::string doc = ascii_lower(*col);
                    const std::string q = ascii_lower(*query);
                    for (std::string_view piece : split_unicode_space(q))
                      if (doc.find(piece) != std::string::npos) return out.set_bool(true);
                    out.set_bool(false);
                  });
}

void no_args_error(std::string_view name, ResultSink& out) {
  out.error("Function " + std::string(name) + " does not implement invoke_no_args but called");
}

ScalarFunction bm25_score_fn() {
  return any_args("bm25_score", -1, T(K::Float), "", [](Args a, ResultSink& out) {
    if (a.empty()) return no_args_error("bm25_score", out);
    if (a.size() != 2) return out.set_float(1.0);
    auto col = text_at(a[0]);
    auto query = text_at(a[1]);
    if (!col || !query) return out.set_null();
    out.set_float(double(ov::text::bm25_score_single(*query, *col)));
  });
}

ScalarFunction bm25_snippet_fn() {
  return any_args("bm25_snippet", -1, T(K::Text), "", [](Args a, ResultSink& out) {
    if (a.empty()) return no_args_error("bm25_snippet", out);
    auto col = text_at(a[0]);
    if (a.size() == 1) return col ? out.set_text(*col) : out.set_null();
    auto query = text_at(a[1]);
    if (!col || !query) return out.set_null();
    std::int64_t limit = 200;
    if (a.size() >= 3)
      if (auto l = int_or_text_at(a[2]); l && *l > 0) limit = *l;
    out.set_text(ov::text::bm25_highlight_snippet(*query, *col, std::uint64_t(limit)));
  });
}

// ---- ranges

std::string range_text(std::optional<std::int64_t> lo, std::optional<std::int64_t> hi, char open, char close) {
  std::string s(1, open);
  if (lo) s += std::to_string(*lo);
  s += ',';
  if (hi) s += std::to_string(*hi);
  s += close;
  return s;
}

ScalarFunction range_ctor_fn(std::string name) {
  ScalarFunction f = any_args(name, -1, T(K::Text), "", [](Args a, ResultSink& out) {
    auto lo = int_or_text_at(a[0]);
    auto hi = int_or_text_at(a[1]);
    if (!lo && !hi) return out.set_null();
    char open = '[', close = ')';
    if (a.size() == 3)
      if (auto b = text_at(a[2]); b && b->size() == 2) open = (*b)[0], close = (*b)[1];
    out.set_text(range_text(lo, hi, open, close));
  });
  f.resolve = [name](std::vector<SqlType>& args) -> Result<SqlType> {
    if (args.size() < 2) return Error(name + " expects (lo, hi[, bounds])");
    if (args.size() > 3) return no_such_function(name, args);
    return T(K::Text);
  };
  return f;
}

using RangeKernel = bool (*)(const IntRange&, const IntRange&);

bool overlaps(const IntRange& a, const IntRange& b) {
  if (a.empty || b.empty) return false;
  return a.lower < b.upper && b.lower < a.upper;
}
bool contains_range(const IntRange& a, const IntRange& b) {
  if (b.empty) return true;
  if (a.empty) return false;
  return a.lower <= b.lower && b.upper <= a.upper;
}
bool contained_by(const IntRange& a, const IntRange& b) { return contains_range(b, a); }

ScalarFunction range_pred_fn(std::string name, RangeKernel kernel) {
  return any_args(name, 2, T(K::Bool), name + " expects (range, range)", [kernel](Args a, ResultSink& out) {
    auto x = text_at(a[0]);
    auto y = text_at(a[1]);
    if (!x || !y) return out.set_null();
    auto rx = parse_range_literal(*x);
    auto ry = parse_range_literal(*y);
    if (!rx || !ry) return out.set_null();
    out.set_bool(kernel(*rx, *ry));
  });
}

ScalarFunction range_contains_fn() {
  return any_args("range_contains", 2, T(K::Bool), "range_contains expects (range, value)", [](Args a, ResultSink& out) {
    auto t = text_at(a[0]);
    if (!t) return out.set_null();
    auto r = parse_range_literal(*t);
    if (!r) return out.set_null();
    auto v = int_or_text_at(a[1]);
    if (!v) return out.set_null();
    out.set_bool(!r->empty && r->lower <= *v && *v < r->upper);
  });
}

// ---- greatest and least

SqlType min_max_type(const std::vector<SqlType>& args) {
  bool any_float = false;
  for (const auto& t : args) {
    if (t.kind == K::Null) continue;
    if (t.kind == K::Float || t.kind == K::Real) any_float = true;
    else if (t.kind != K::Int) return T(K::Text);
  }
  return T(any_float ? K::Float : K::Int);
}

ScalarFunction min_max_fn(std::string name, bool is_greatest) {
  ScalarFunction f;
  f.name = name;
  f.resolve = [name](std::vector<SqlType>& args) -> Result<SqlType> {
    if (args.empty()) return Error(name + " expects at least one argument");
    return min_max_type(args);
  };
  f.eval = [is_greatest](Args a, ResultSink& out) {
    const K kind = out.result_type().kind;
    bool seen = false;
    std::int64_t ci = 0;
    double cf = 0;
    std::string ct;
    for (const auto& x : a) {
      if (x.is_null()) continue;
      if (kind == K::Int) {
        const std::int64_t v = x.as_int();
        if (!seen || (is_greatest ? v > ci : v <= ci)) ci = v;
      } else if (kind == K::Float) {
        const double v = x.as_float();
        if (!seen || (is_greatest ? v > cf : !(v > cf))) cf = v;
      } else {
        auto v = pg_text_of(x);
        if (!v) continue;
        if (!seen || (is_greatest ? *v > ct : *v <= ct)) ct = std::move(*v);
      }
      seen = true;
    }
    if (!seen) return out.set_null();
    if (kind == K::Int) return out.set_int(ci);
    if (kind == K::Float) return out.set_float(cf);
    out.set_text(ct);
  };
  return f;
}

}  // namespace

void add_graph_scalars(FunctionCatalog& c) {
  add_json_scalars(c);
  c.add(doxal_decay_fn());
  c.add(vector_distance_fn("vector_l2", l2_distance));
  c.add(vector_distance_fn("vector_cosine", cosine_distance));
  c.add(vector_distance_fn("vector_ip", negative_inner_product));
  add_search_scalars(c);
}

void add_search_scalars(FunctionCatalog& c) {
  c.add(time_bucket_fn());
  c.add(bm25_match_fn());
  c.add(bm25_score_fn());
  c.add(bm25_snippet_fn());
}

void add_json_scalars(FunctionCatalog& c) {
  c.add(json_get_fn("json_get", JsonAs::Text));
  c.add(json_get_fn("json_get_f64", JsonAs::F64));
  c.add(json_get_fn("json_get_i64", JsonAs::I64));
}

void add_pg_compat_scalars(FunctionCatalog& c) {
  c.add(min_max_fn("greatest", true));
  c.add(min_max_fn("least", false));
  c.add(range_ctor_fn("int4range"));
  c.add(range_ctor_fn("tsrange"));
  c.add(range_contains_fn());
  c.add(range_pred_fn("range_overlaps", overlaps));
  c.add(range_pred_fn("range_contains_range", contains_range));
  c.add(range_pred_fn("range_contained_by", contained_by));
}

void add_numeric_scalars(FunctionCatalog& c) {
  c.add(cosine_sim_fn());
  c.add(l2_normalize_fn());
}

}  // namespace ov::query::sql::udfs
