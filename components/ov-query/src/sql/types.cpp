#include "ov/query/sql/types.hpp"

namespace ov::query::sql {

const SqlType& SqlType::element() const {
  static const SqlType null_type;
  return elem ? *elem : null_type;
}

bool operator==(const SqlType& a, const SqlType& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != TypeKind::List) return true;
  return a.element() == b.element();
}

std::string pg_type_name(const SqlType& t) {
  switch (t.kind) {
    case TypeKind::Null: return "unknown";
    case TypeKind::Unknown: return "unknown";
    case TypeKind::Bool: return "boolean";
    case TypeKind::Int: return "bigint";
    case TypeKind::Float: return "double precision";
    case TypeKind::Real: return "real";
    case TypeKind::Text: return "text";
    case TypeKind::Bytes: return "bytea";
    case TypeKind::Timestamp: return "timestamp without time zone";
    case TypeKind::Date: return "date";
    case TypeKind::Interval: return "interval";
    case TypeKind::List: return pg_type_name(t.element()) + "[]";
  }
  return "unknown";
}

DataType columnar_type(const SqlType& t) {
  switch (t.kind) {
    case TypeKind::Null: return DataType::of(TypeId::Null);
    case TypeKind::Bool: return DataType::of(TypeId::Boolean);
    case TypeKind::Int: return DataType::of(TypeId::Int64);
    case TypeKind::Float: return DataType::of(TypeId::Float64);
    case TypeKind::Real: return DataType::of(TypeId::Float32);
    case TypeKind::Unknown: case TypeKind::Text: return DataType::of(TypeId::Utf8);
    case TypeKind::Bytes: return DataType::of(TypeId::Binary);
    case TypeKind::Timestamp: return DataType::of(TypeId::Timestamp);
    case TypeKind::Date: return DataType::of(TypeId::Date32);
    case TypeKind::Interval: return DataType::of(TypeId::Interval);
    case TypeKind::List: return DataType::list(columnar_type(t.element()));
  }
  return DataType::of(TypeId::Null);
}

SqlType sql_type_of(const DataType& t) {
  switch (t.id) {
    case TypeId::Null: return SqlType::of(TypeKind::Null);
    case TypeId::Boolean: return SqlType::of(TypeKind::Bool);
    case TypeId::Int32: case TypeId::Int64: return SqlType::of(TypeKind::Int);
    case TypeId::Float32: return SqlType::of(TypeKind::Real);
    case TypeId::Float64: return SqlType::of(TypeKind::Float);
    case TypeId::Utf8: return SqlType::of(TypeKind::Text);
    case TypeId::Binary: return SqlType::of(TypeKind::Bytes);
    case TypeId::Timestamp: return SqlType::of(TypeKind::Timestamp);
    case TypeId::Date32: return SqlType::of(TypeKind::Date);
    case TypeId::Interval: return SqlType::of(TypeKind::Interval);
    case TypeId::List: return SqlType::list(sql_type_of(t.item_type()));
  }
  return SqlType::of(TypeKind::Null);
}

}  // namespace ov::query::sql
