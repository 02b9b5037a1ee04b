#include <cmath>

#include "ov/codec/msgpack.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/query/sql/result.hpp"
#include "ov/util/float_text.hpp"
#include "sql/datetime.hpp"

namespace ov::query::sql {

SqlValueKind value_kind_of(const DataType& type) {
  switch (type.id) {
    case TypeId::Int32: case TypeId::Int64: return SqlValueKind::Integer;
    case TypeId::Float32: case TypeId::Float64: return SqlValueKind::Float;
    case TypeId::Boolean: return SqlValueKind::Boolean;
    case TypeId::List: return type.item_type().id == TypeId::Float32 ? SqlValueKind::Vector : SqlValueKind::Text;
    default: return SqlValueKind::Text;
  }
}

namespace {

Value finite_or_null(double v) { return std::isfinite(v) ? Value::f64(v) : Value(); }

std::string float_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return ov::util::shortest_chars(v);
}

}  // namespace

std::string cell_display_text(const Array& a, std::int64_t i) {
  if (a.is_null(i)) return "";
  switch (a.type.id) {
    case TypeId::Null: return "";
    case TypeId::Boolean: return a.bool_at(i) ? "true" : "false";
    case TypeId::Int32: return std::to_string(a.int32_at(i));
    case TypeId::Int64: return std::to_string(a.int64_at(i));
    case TypeId::Float32: return float_display(double(a.float32_at(i)));
    case TypeId::Float64: return float_display(a.float64_at(i));
    case TypeId::Utf8: return std::string(a.bytes_at(i));
    case TypeId::Binary: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out;
      for (unsigned char c : a.bytes_at(i)) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out;
    }
    case TypeId::Timestamp: return dt::iso_timestamp_text(a.int64_at(i));
    case TypeId::Date32: return dt::date_text(a.int32_at(i));
    case TypeId::Interval: {
      IntervalValue v = a.interval_at(i);
      return dt::pg_interval_text({v.months, v.days, v.nanos / 1000});
    }
    case TypeId::List: {
      std::string out = "[";
      auto [lo, hi] = a.list_range(i);
      for (auto k = lo; k < hi; ++k) {
        if (k > lo) out += ", ";
        out += cell_display_text(*a.child, k);
      }
      return out + "]";
    }
  }
  return "";
}

Result<Value> cell_to_json(const Array& a, std::int64_t i) {
  if (a.is_null(i)) return Value();
  switch (a.type.id) {
    case TypeId::Boolean: return Value(a.bool_at(i));
    case TypeId::Int32: return Value::i64(a.int32_at(i));
    case TypeId::Int64: return Value::i64(a.int64_at(i));
    case TypeId::Float32: return finite_or_null(double(a.float32_at(i)));
    case TypeId::Float64: return finite_or_null(a.float64_at(i));
    case TypeId::Utf8: return Value(std::string(a.bytes_at(i)));
    case TypeId::Binary: {
      ov::types::Array out;
      for (unsigned char c : a.bytes_at(i)) out.push_back(Value::u64(c));
      return Value(std::move(out));
    }
    case TypeId::List: {
      const auto item = a.type.item_type().id;
      if (!a.child) return Error(item == TypeId::Float32 ? "vector child is not Float32"
                                                        : "numeric List cell is not a ListArray");
      auto [lo, hi] = a.list_range(i);
      ov::types::Array out;
      out.reserve(std::size_t(hi - lo));
      if (item == TypeId::Float32) {
        if (a.child->type.id != TypeId::Float32) return Error("vector child is not Float32");
        // Element validity is not consulted: a null element shows its slot.
        for (auto k = lo; k < hi; ++k) out.push_back(finite_or_null(double(a.child->float32_at(k))));
        return Value(std::move(out));
      }
      if (item == TypeId::Int64 || item == TypeId::Float64 || item == TypeId::List) {
        for (auto k = lo; k < hi; ++k) {
          OV_ASSIGN_OR_RETURN(Value v, cell_to_json(*a.child, k));
          out.push_back(std::move(v));
        }
        return Value(std::move(out));
      }
      return Value(cell_display_text(a, i));
    }
    default: return Value(cell_display_text(a, i));
  }
}

Result<SqlResult> batches_to_sql_result(const Schema& schema, const std::vector<RecordBatch>& batches) {
  SqlResult out;
  out.columns.reserve(schema.fields.size());
  for (const auto& f : schema.fields) out.columns.push_back({f.name, value_kind_of(f.type)});
  for (const auto& b : batches) {
    for (std::int64_t r = 0; r < b.num_rows; ++r) {
      if (std::int64_t(out.rows.size()) >= SQL_RESULT_ROW_LIMIT) return out;
      std::vector<Value> row;
      row.reserve(b.columns.size());
      for (const auto& c : b.columns) {
        OV_ASSIGN_OR_RETURN(Value v, cell_to_json(*c, r));
        row.push_back(std::move(v));
      }
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_row_msgpack(const std::vector<Value>& row) {
  ov::codec::Writer w;
  w.write_array_header(row.size());
  for (const auto& v : row) ov::core::write_value(w, v);
  OV_TRY(w.status());
  return w.take();
}

}  // namespace ov::query::sql
