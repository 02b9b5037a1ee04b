// Results of SQL statements as their callers see them: a list of typed
// columns and at most SQL_RESULT_ROW_LIMIT rows of JSON-like values.
//
// Cells keep numbers, booleans, strings, byte strings (arrays of byte
// values) and float vectors as data; every other column type is shown as
// display text (timestamps as 2024-01-31T00:00:01.500, dates as
// 2024-01-31). No column type makes rendering fail.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::query::sql {

using ov::types::Value;

// No SQL result carries more rows than this.
inline constexpr std::int64_t SQL_RESULT_ROW_LIMIT = 50000;

// One byte on the wire; also the column kinds of cypher() tables.
enum class SqlValueKind : std::uint8_t { Text = 0, Integer = 1, Float = 2, Boolean = 3, Vector = 4 };

struct SqlColumn {
  std::string name;
  SqlValueKind kind = SqlValueKind::Text;
  friend bool operator==(const SqlColumn&, const SqlColumn&) = default;
};

struct SqlResult {
  std::vector<SqlColumn> columns;
  std::vector<std::vector<Value>> rows;
  // Set when the statement produced more rows than the limit and `rows`
  // holds only the first SQL_RESULT_ROW_LIMIT of them.
  bool truncated = false;
};

// The kind of a column of this type: integers Integer, floats Float,
// Boolean Boolean, a list of Float32 Vector, everything else Text.
SqlValueKind value_kind_of(const DataType& type);

// One cell as a JSON value. Fails only for arrays whose layout contradicts
// their type ("numeric List cell is not a ListArray", "vector child is not
// Float32").
Result<Value> cell_to_json(const Array& column, std::int64_t row);

// The display text of a cell (its type's text for a type without one).
std::string cell_display_text(const Array& column, std::int64_t row);

// Columns from `schema` (the planned schema, so a statement without rows
// still names its columns), rows from the batches in order, cut at the
// limit (`truncated` is set by the caller, which knows whether more came).
Result<SqlResult> batches_to_sql_result(const Schema& schema, const std::vector<RecordBatch>& batches);

// One result row as one MessagePack array of its values in column order
// (smallest integer forms, floats always as float 64, map keys in byte
// order). Fails only when the bytes cannot be written.
Result<std::vector<std::uint8_t>> encode_row_msgpack(const std::vector<Value>& row);

}  // namespace ov::query::sql
