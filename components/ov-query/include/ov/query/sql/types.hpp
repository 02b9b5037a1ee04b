// The static types of SQL expressions. Every expression the engine binds
// has exactly one of these; its value on the SQLite side has a fixed form:
//   Bool        INTEGER 0 or 1
//   Int         INTEGER (64-bit)
//   Float       REAL
//   Text        TEXT (UTF-8)
//   Bytes       BLOB
//   Timestamp   INTEGER microseconds since 1970-01-01 00:00 (no zone)
//   Date        INTEGER days since 1970-01-01
//   Interval    BLOB of 24 bytes: an 8-byte order key (months taken as 30
//               days), then months, days (int32) and microseconds (int64)
//   List        BLOB: one MessagePack array of the elements
//   Unknown     an untyped string literal not yet given a type (TEXT)
//   Null        the type of a bare NULL
// Real (32-bit float) occurs only as a list element (vectors).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ov/query/columnar.hpp"

namespace ov::query::sql {

enum class TypeKind : std::uint8_t { Null, Unknown, Bool, Int, Float, Real, Text, Bytes, Timestamp, Date, Interval, List };

struct SqlType {
  TypeKind kind = TypeKind::Null;
  std::shared_ptr<const SqlType> elem;  // List only

  static SqlType of(TypeKind k) { return SqlType{k, nullptr}; }
  static SqlType list(SqlType elem) { return SqlType{TypeKind::List, std::make_shared<const SqlType>(std::move(elem))}; }
  const SqlType& element() const;
  bool is(TypeKind k) const { return kind == k; }
  bool is_numeric() const { return kind == TypeKind::Int || kind == TypeKind::Float || kind == TypeKind::Real; }
  bool is_textual() const { return kind == TypeKind::Text || kind == TypeKind::Unknown; }
  bool is_vector() const { return kind == TypeKind::List && element().kind == TypeKind::Real; }
  friend bool operator==(const SqlType& a, const SqlType& b);
};

// PostgreSQL's name of the type, as its messages write it: "bigint",
// "double precision", "text", "boolean", "bytea", "timestamp without time
// zone", "date", "interval", "bigint[]", "real[]", "unknown".
std::string pg_type_name(const SqlType& t);

// The columnar type a value of this type is gathered into, and back.
DataType columnar_type(const SqlType& t);
SqlType sql_type_of(const DataType& t);

}  // namespace ov::query::sql
