#include "ov/sqltables/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "ov/util/text.hpp"

namespace ov::sqltables {

namespace {

using ov::util::trim_unicode_ws;
using K = Value::Kind;

std::string got(std::string_view what, const Value& v) {
  return std::string(what) + ", got `" + compact_json_text(v) + "`";
}

bool digits_at(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// The decimal float grammar: [+-] (digits [. [digits]] | . digits)
// [(e|E) [+-] digits], or [+-] inf / infinity / nan in any case.
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word = ov::util::ascii_lower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  bool int_part = digits_at(s, i);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_part = digits_at(s, i);
  }
  if (!int_part && !frac_part) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits_at(s, i)) return false;
  }
  return i == s.size();
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  if (!float_syntax(s)) return std::nullopt;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string word = ov::util::ascii_lower(s);
  F v{};
  if (word == "inf" || word == "infinity") v = std::numeric_limits<F>::infinity();
  else if (word == "nan") v = std::numeric_limits<F>::quiet_NaN();
  else {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Out of range: from_chars leaves v alone; the nearest value is inf or 0.
    if (r.ec == std::errc::result_out_of_range) {
      bool tiny = s.find_first_of("eE") != std::string_view::npos &&
                  s[s.find_first_of("eE") + 1] == '-';
      v = tiny ? F(0) : std::numeric_limits<F>::infinity();
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

// [+-] digits within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (mag > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return std::nullopt;
    mag = mag * 10 + std::uint64_t(c - '0');
  }
  if (neg) {
    if (mag > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    return mag == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -std::int64_t(mag);
  }
  if (mag > std::uint64_t(INT64_MAX)) return std::nullopt;
  return std::int64_t(mag);
}

std::optional<std::int64_t> json_i64(const Value& v) {
  if (v.is_uint()) {
    if (v.as_uint() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(v.as_uint());
  }
  if (v.is_int()) return v.as_int();
  return std::nullopt;
}

Value int_json(std::int64_t i) { return Value::i64(i); }

bool is_vector(const ColumnType& ty) { return ty.index() == ColumnType::kVector; }

}  // namespace

// ------------------------------------------------------------ column types

Result<ColumnType> parse_column_type(std::string_view text) {
  std::size_t paren = text.find('(');
  std::string name = ov::util::ascii_lower(ov::util::trim_ascii_ws(text.substr(0, paren)));
  struct Entry { const char* name; std::uint32_t index; };
  static constexpr Entry kNames[] = {
      {"int", ColumnType::kInt}, {"integer", ColumnType::kInt}, {"int2", ColumnType::kInt},
      {"int4", ColumnType::kInt}, {"smallint", ColumnType::kInt}, {"serial", ColumnType::kInt},
      {"bigint", ColumnType::kBigInt}, {"int8", ColumnType::kBigInt}, {"long", ColumnType::kBigInt},
      {"bigserial", ColumnType::kBigInt},
      {"real", ColumnType::kFloat}, {"float", ColumnType::kFloat}, {"float4", ColumnType::kFloat},
      {"double", ColumnType::kDouble}, {"float8", ColumnType::kDouble},
      {"double precision", ColumnType::kDouble},
      {"text", ColumnType::kText}, {"varchar", ColumnType::kText}, {"char", ColumnType::kText},
      {"character", ColumnType::kText}, {"character varying", ColumnType::kText},
      {"string", ColumnType::kText}, {"uuid", ColumnType::kText},
      {"bool", ColumnType::kBool}, {"boolean", ColumnType::kBool},
      {"timestamp", ColumnType::kTimestamp}, {"timestamptz", ColumnType::kTimestamp},
      {"datetime", ColumnType::kTimestamp}, {"timestamp with time zone", ColumnType::kTimestamp},
      {"timestamp without time zone", ColumnType::kTimestamp},
      {"bytes", ColumnType::kBytes}, {"bytea", ColumnType::kBytes}, {"blob", ColumnType::kBytes},
      {"binary", ColumnType::kBytes},
      {"json", ColumnType::kJson}, {"jsonb", ColumnType::kJson},
      {"vector", ColumnType::kVector},
  };
  for (const Entry& e : kNames) {
    if (name != e.name) continue;
    if (e.index != ColumnType::kVector) {
      ColumnType ty;
      switch (e.index) {
        case ColumnType::kInt: return ColumnType::make_Int();
        case ColumnType::kBigInt: return ColumnType::make_BigInt();
        case ColumnType::kFloat: return ColumnType::make_Float();
        case ColumnType::kDouble: return ColumnType::make_Double();
        case ColumnType::kText: return ColumnType::make_Text();
        case ColumnType::kBool: return ColumnType::make_Bool();
        case ColumnType::kTimestamp: return ColumnType::make_Timestamp();
        case ColumnType::kBytes: return ColumnType::make_Bytes();
        default: return ColumnType::make_Json();
      }
    }
    std::optional<std::uint64_t> dim;
    if (paren != std::string_view::npos) {
      std::size_t close = text.find(')', paren + 1);
      if (close != std::string_view::npos) {
        auto n = ov::util::parse_unsigned_decimal(
            ov::util::trim_unicode_ws(text.substr(paren + 1, close - paren - 1)));
        if (n && *n != 0) dim = *n;
      }
    }
    return ColumnType::make_Vector(dim);
  }
  return Error("unsupported column type `" + name + "`");
}

bool cell_fits_type(const Cell& cell, const ColumnType& ty) {
  switch (ty.index()) {
    case ColumnType::kInt: case ColumnType::kBigInt: return cell.index() == Cell::kInt;
    case ColumnType::kFloat: case ColumnType::kDouble: return cell.index() == Cell::kFloat;
    case ColumnType::kText: return cell.index() == Cell::kText;
    case ColumnType::kBool: return cell.index() == Cell::kBool;
    case ColumnType::kTimestamp: return cell.index() == Cell::kTimestamp;
    case ColumnType::kBytes: return cell.index() == Cell::kBytes;
    case ColumnType::kJson: return cell.index() == Cell::kJson;
    default: return cell.index() == Cell::kVector;
  }
}

// ------------------------------------------------------------ vector texts

Result<float> parse_vector_element(std::string_view piece) {
  std::string_view t = trim_unicode_ws(piece);
  if (auto f = parse_float<float>(t)) return *f;
  return Error("invalid vector element `" + std::string(t) + "`");
}

Result<std::vector<float>> parse_vector_literal(std::string_view text) {
  std::string_view s = trim_unicode_ws(text);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  s = trim_unicode_ws(s);
  std::vector<float> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    OV_ASSIGN_OR_RETURN(float f, parse_vector_element(s.substr(start, comma - start)));
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// ------------------------------------------------------------ cypher() columns

Result<std::vector<std::size_t>> match_projected_columns(
    const std::vector<std::string>& projected,
    const std::vector<std::pair<std::string, std::string>>& as_list) {
  std::vector<std::size_t> out;
  out.reserve(projected.size());
  for (const auto& name : projected) {
    std::string folded = ov::util::ascii_lower(name);
    std::size_t i = 0;
    while (i < as_list.size() && !(as_list[i].first.size() == name.size() &&
                                   ov::util::ascii_lower(as_list[i].first) == folded))
      ++i;
    if (i == as_list.size()) return Error("cypher(): projected column `" + name + "` not in AS list");
    out.push_back(i);
  }
  return out;
}

// ------------------------------------------------------------ cells and JSON

std::string compact_json_text(const Value& v) { return ov::types::to_json_text(v, /*plus_exponent=*/false); }

Result<Cell> coerce_value(const Value& v, const ColumnType& ty, bool nullable) {
  if (v.is_null()) {
    if (nullable) return Cell::make_Null();
    return Error("NULL value in a NOT NULL column");
  }
  switch (ty.index()) {
    case ColumnType::kInt:
    case ColumnType::kBigInt:
      if (auto i = json_i64(v)) return Cell::make_Int(*i);
      return Error(got("expected an integer", v));
    case ColumnType::kFloat:
    case ColumnType::kDouble:
      if (auto f = v.number_f64()) return Cell::make_Float(*f);
      return Error(got("expected a float", v));
    case ColumnType::kText:
      if (v.is_string()) return Cell::make_Text(v.as_string());
      return Cell::make_Text(compact_json_text(v));
    case ColumnType::kBool:
      if (v.is_bool()) return Cell::make_Bool(v.as_bool());
      return Error(got("expected a boolean", v));
    case ColumnType::kTimestamp:
      if (auto i = json_i64(v)) return Cell::make_Timestamp(*i);
      return Error(got("expected a timestamp as integer microseconds", v));
    case ColumnType::kBytes: {
      if (v.is_string()) {
        const std::string& s = v.as_string();
        return Cell::make_Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
      }
      if (!v.is_array()) return Error(got("expected bytes", v));
      std::vector<std::uint8_t> bytes;
      bytes.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) {
        if (!e.is_uint() || e.as_uint() > 255)
          return Error("invalid byte in bytes literal: `" + compact_json_text(e) + "`");
        bytes.push_back(std::uint8_t(e.as_uint()));
      }
      return Cell::make_Bytes(std::move(bytes));
    }
    case ColumnType::kJson: return Cell::make_Json(v);
    default: break;
  }
  std::vector<float> vec;
  if (v.is_string()) {
    OV_ASSIGN_OR_RETURN(vec, parse_vector_literal(v.as_string()));
  } else if (v.is_array()) {
    vec.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      auto f = e.number_f64();
      if (!f) return Error("vector element is not a number: `" + compact_json_text(e) + "`");
      vec.push_back(float(*f));
    }
  } else {
    return Error(got("expected a vector (array or '[...]' text)", v));
  }
  const auto& dim = *ty.if_Vector();
  if (dim && vec.size() != *dim)
    return Error("vector has " + std::to_string(vec.size()) + " dimensions, column declares " +
                 std::to_string(*dim));
  return Cell::make_Vector(std::move(vec));
}

Value cell_to_json(const Cell& cell) {
  switch (cell.index()) {
    case Cell::kNull: return Value();
    case Cell::kInt: return int_json(*cell.if_Int());
    case Cell::kFloat: {
      double f = *cell.if_Float();
      return std::isfinite(f) ? Value::f64(f) : Value();
    }
    case Cell::kText: return Value(*cell.if_Text());
    case Cell::kBool: return Value(*cell.if_Bool());
    case Cell::kTimestamp: return int_json(*cell.if_Timestamp());
    case Cell::kBytes: {
      ov::types::Array a;
      a.reserve(cell.if_Bytes()->size());
      for (std::uint8_t b : *cell.if_Bytes()) a.push_back(Value::u64(b));
      return Value(std::move(a));
    }
    case Cell::kJson: return *cell.if_Json();
    default: {
      ov::types::Array a;
      a.reserve(cell.if_Vector()->size());
      for (float f : *cell.if_Vector()) a.push_back(std::isfinite(f) ? Value::f64(double(f)) : Value());
      return Value(std::move(a));
    }
  }
}

Result<Cell> convert_cell_for_alter(const Cell& cell, const ColumnType& to, bool nullable) {
  if (cell.index() == Cell::kNull) return coerce_value(Value(), to, nullable);
  if (cell_fits_type(cell, to)) return cell;
  Value pre;
  switch (to.index()) {
    case ColumnType::kInt:
    case ColumnType::kBigInt:
    case ColumnType::kTimestamp:
      switch (cell.index()) {
        case Cell::kFloat: {
          double f = *cell.if_Float();
          if (std::isfinite(f) && std::trunc(f) == f) {
            // Saturate: 2^63 itself is out of range.
            if (f >= 9223372036854775808.0) pre = int_json(INT64_MAX);
            else if (f < -9223372036854775808.0) pre = int_json(INT64_MIN);
            else pre = int_json(std::int64_t(f));
          } else {
            pre = cell_to_json(cell);
          }
          break;
        }
        case Cell::kText: {
          const std::string& s = *cell.if_Text();
          if (auto i = parse_i64(trim_unicode_ws(s))) pre = int_json(*i);
          else pre = Value(s);
          break;
        }
        case Cell::kBool: pre = int_json(*cell.if_Bool() ? 1 : 0); break;
        default: pre = cell_to_json(cell); break;
      }
      break;
    case ColumnType::kFloat:
    case ColumnType::kDouble:
      switch (cell.index()) {
        case Cell::kInt: pre = Value::f64(double(*cell.if_Int())); break;
        case Cell::kTimestamp: pre = Value::f64(double(*cell.if_Timestamp())); break;
        case Cell::kText: {
          const std::string& s = *cell.if_Text();
          if (auto f = parse_float<double>(trim_unicode_ws(s))) pre = std::isfinite(*f) ? Value::f64(*f) : Value();
          else pre = Value(s);
          break;
        }
        default: pre = cell_to_json(cell); break;
      }
      break;
    case ColumnType::kBool:
      switch (cell.index()) {
        case Cell::kInt: pre = Value(*cell.if_Int() != 0); break;
        case Cell::kText: {
          const std::string& s = *cell.if_Text();
          std::string w = ov::util::ascii_lower(trim_unicode_ws(s));
          if (w == "t" || w == "y" || w == "1" || w == "on" || w == "yes" || w == "true") pre = Value(true);
          else if (w == "f" || w == "n" || w == "0" || w == "no" || w == "off" || w == "false") pre = Value(false);
          else pre = Value(s);
          break;
        }
        default: pre = cell_to_json(cell); break;
      }
      break;
    default: pre = cell_to_json(cell); break;
  }
  return coerce_value(pre, to, nullable);
}

bool check_satisfied(const ColCheck& check, const Value& v) {
  if (v.is_null()) return true;
  const Value& c = check.value;
  // -1, 0, 1, or none when the pair has no ordering.
  std::optional<int> ord;
  if (v.is_number() && c.is_number()) {
    double a = *v.number_f64(), b = *c.number_f64();
    if (a < b) ord = -1;
    else if (a > b) ord = 1;
    else if (a == b) ord = 0;
  } else if (v.is_string() && c.is_string()) {
    int r = v.as_string().compare(c.as_string());
    ord = r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  switch (check.op) {
    case CmpOp::Eq: return v == c;
    case CmpOp::Ne: return ord && !(v == c);
    case CmpOp::Lt: return ord && *ord < 0;
    case CmpOp::Le: return ord && *ord <= 0;
    case CmpOp::Gt: return ord && *ord > 0;
    case CmpOp::Ge: return ord && *ord >= 0;
  }
  return false;
}

Object row_property_map(const std::vector<Column>& columns, const Row& cells) {
  Object m;
  for (std::size_t i = 0; i < columns.size(); ++i)
    m.insert_or_assign(columns[i].name, i < cells.size() ? cell_to_json(cells[i]) : Value());
  return m;
}

// ------------------------------------------------------------ columnar shape

ColumnarType column_columnar_type(const ColumnType& ty) {
  switch (ty.index()) {
    case ColumnType::kInt: case ColumnType::kBigInt: case ColumnType::kTimestamp: return ColumnarType::Int64;
    case ColumnType::kFloat: case ColumnType::kDouble: return ColumnarType::Float64;
    case ColumnType::kText: case ColumnType::kJson: return ColumnarType::Utf8;
    case ColumnType::kBool: return ColumnarType::Boolean;
    case ColumnType::kBytes: return ColumnarType::Binary;
    default: return ColumnarType::Float32List;
  }
}

std::vector<ColumnarField> user_table_columnar_schema(const TableSchema& schema) {
  std::vector<ColumnarField> out;
  out.reserve(schema.columns.size());
  for (const Column& c : schema.columns) out.push_back({c.name, column_columnar_type(c.ty), c.nullable});
  return out;
}

std::optional<std::int64_t> columnar_int64(const Cell* c) {
  if (!c) return std::nullopt;
  if (auto* i = c->if_Int()) return *i;
  if (auto* t = c->if_Timestamp()) return *t;
  return std::nullopt;
}
std::optional<double> columnar_float64(const Cell* c) {
  if (!c) return std::nullopt;
  if (auto* f = c->if_Float()) return *f;
  if (auto* i = c->if_Int()) return double(*i);
  return std::nullopt;
}
std::optional<bool> columnar_boolean(const Cell* c) {
  if (c)
    if (auto* b = c->if_Bool()) return *b;
  return std::nullopt;
}
std::optional<std::string> columnar_utf8(const Cell* c) {
  if (!c || c->index() == Cell::kNull) return std::nullopt;
  if (auto* t = c->if_Text()) return *t;
  if (auto* j = c->if_Json()) return compact_json_text(*j);
  return compact_json_text(cell_to_json(*c));
}
const std::vector<std::uint8_t>* columnar_binary(const Cell* c) { return c ? c->if_Bytes() : nullptr; }
const std::vector<float>* columnar_float32_list(const Cell* c) { return c ? c->if_Vector() : nullptr; }

}  // namespace ov::sqltables
