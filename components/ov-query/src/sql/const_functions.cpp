#include "ov/query/sql/const_functions.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "ov/util/text.hpp"

namespace ov::query::sql {

namespace {

ScalarFunction base(std::string name, ResolveFn resolve) {
  ScalarFunction f;
  f.name = std::move(name);
  f.resolve = std::move(resolve);
  f.volatility = Volatility::Stable;
  f.naming = ColumnNaming::System;
  return f;
}

// The engine's safe cast to a 32-bit integer: none when it does not convert.
std::optional<std::int64_t> safe_int32(const ArgValue& a) {
  if (a.is_null()) return std::nullopt;
  std::int64_t v = 0;
  switch (a.storage()) {
    case ArgValue::Storage::Integer: v = a.as_int(); break;
    case ArgValue::Storage::Real: {
      const double d = a.as_float();
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      v = std::int64_t(d);
      break;
    }
    case ArgValue::Storage::Text: {
      std::string_view s = ov::util::trim_ascii_ws(a.as_text());
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
      break;
    }
    default: return std::nullopt;
  }
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return v;
}

}  // namespace

std::string format_type_name(std::optional<std::int64_t> oid) {
  if (!oid) return "text";
  switch (*oid) {
    case 16: return "bool";
    case 17: return "bytea";
    case 19: return "name";
    case 20: return "int8";
    case 21: return "int2";
    case 23: return "int4";
    case 26: return "oid";
    case 700: return "float4";
    case 701: return "float8";
    case 1021: return "_float4";
    case 1043: return "varchar";
    case 1114: return "timestamp";
    default: return "text";
  }
}

ScalarFunction ConstTextUdf::function() const {
  ScalarFunction f = base(name, [](std::vector<SqlType>&) -> Result<SqlType> { return SqlType::of(TypeKind::Text); });
  f.eval = [value = value](std::span<const ArgValue>, ResultSink& out) {
    if (value) out.set_text(*value);
    else out.set_null();
  };
  return f;
}

ScalarFunction ConstStringUdf::function() const {
  ScalarFunction f = base(name, [n = name](std::vector<SqlType>& a) -> Result<SqlType> {
    if (!a.empty()) return no_such_function(n, a);
    return SqlType::of(TypeKind::Text);
  });
  f.eval = [value = value](std::span<const ArgValue>, ResultSink& out) { out.set_text(value); };
  return f;
}

ScalarFunction FormatTypeUdf::function() const {
  ScalarFunction f = base("format_type", [](std::vector<SqlType>& a) -> Result<SqlType> {
    if (a.empty()) return no_such_function("format_type", a);
    return SqlType::of(TypeKind::Text);
  });
  f.eval = [](std::span<const ArgValue> a, ResultSink& out) { out.set_text(format_type_name(safe_int32(a[0]))); };
  return f;
}

ScalarFunction PgTableIsVisibleUdf::function() const {
  ScalarFunction f =
      base("pg_table_is_visible", [](std::vector<SqlType>&) -> Result<SqlType> { return SqlType::of(TypeKind::Bool); });
  f.eval = [](std::span<const ArgValue>, ResultSink& out) { out.set_bool(true); };
  return f;
}

}  // namespace ov::query::sql
