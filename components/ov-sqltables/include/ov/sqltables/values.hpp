// Values of user tables: column-type and vector-literal parsing, the
// conversion of JSON values into cells and back, the conversion of stored
// cells when a column's type changes, CHECK evaluation, and the columnar
// shape under which the SQL engine sees a user table. All pure functions of
// their inputs; any thread.
//
// Error texts are whole messages; a value inside backquotes is its compact
// JSON text (compact_json_text), so a string shows in double quotes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/sqltables/records.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::sqltables {

using ov::types::Object;

// ---- column types

// The type name before any "(" (trimmed, ASCII case folded) looked up in the
// table of accepted names; `vector(n)` with 0 < n < 2^64 carries n, any
// other modifier gives a vector without size. Fails with
// "unsupported column type `{}`" naming the folded name.
Result<ColumnType> parse_column_type(std::string_view text);

// True when a cell of this kind may stand in a column of this type
// (Int/BigInt hold Int, Float/Double hold Float, each other its own kind).
bool cell_fits_type(const Cell& cell, const ColumnType& ty);

// ---- vector texts

// One trimmed piece of a vector text read as a 32-bit float: an optional
// sign, digits with optional fraction and exponent, or inf, infinity, nan
// in any case. Fails with "invalid vector element `{}`" (the trimmed piece).
Result<float> parse_vector_element(std::string_view piece);
// "[1, 2.5, -3e2]": white space and every leading "[" and trailing "]"
// removed, then the comma-separated pieces read in order (empty pieces
// fail). An empty remainder is the empty vector.
Result<std::vector<float>> parse_vector_literal(std::string_view text);

// ---- cypher() AS-list matching

// For each projected name, the position of the first AS-list entry whose
// name is equal after ASCII case folding. Fails with
// "cypher(): projected column `{}` not in AS list" at the first miss.
Result<std::vector<std::size_t>> match_projected_columns(
    const std::vector<std::string>& projected,
    const std::vector<std::pair<std::string, std::string>>& as_list);

// ---- cells and JSON values

// Compact JSON text: no white space, floats in their shortest exact form
// without a plus sign in the exponent (3.0, 0.5, 1e300).
std::string compact_json_text(const Value& v);

// Converts a JSON value into the cell a column of `ty` stores. Null is Null
// in a nullable column and "NULL value in a NOT NULL column" otherwise.
Result<Cell> coerce_value(const Value& v, const ColumnType& ty, bool nullable);
// The JSON form of a cell; never fails (non-finite floats become null).
Value cell_to_json(const Cell& cell);

// A stored cell converted for ALTER COLUMN ... TYPE; the error is the
// message of coerce_value (the caller wraps it).
Result<Cell> convert_cell_for_alter(const Cell& cell, const ColumnType& to, bool nullable);

// Whether the JSON form of a cell satisfies a CHECK: null always does;
// Eq is exact JSON equality; the orderings exist between two numbers (as
// 64-bit floats) or two strings (bytewise) only, and Ne needs one too.
bool check_satisfied(const ColCheck& check, const Value& v);

// Column name -> cell_to_json of the row's cell (null where the row is short).
Object row_property_map(const std::vector<Column>& columns, const Row& cells);

// ---- the columnar shape of a user table

enum class ColumnarType : std::uint8_t {
  Int64,        // Int, BigInt, Timestamp (microseconds, no time type)
  Float64,      // Float, Double
  Utf8,         // Text, Json (as compact JSON text)
  Boolean,      // Bool
  Binary,       // Bytes
  Float32List,  // Vector: a list of nullable 32-bit floats, item field "item"
};
struct ColumnarField {
  std::string name;
  ColumnarType type;
  bool nullable;
  bool operator==(const ColumnarField&) const = default;
};
ColumnarType column_columnar_type(const ColumnType& ty);
// One field per column, in column order.
std::vector<ColumnarField> user_table_columnar_schema(const TableSchema& schema);

// A cell as a value of its column's columnar type; none for a null entry
// (a Null cell, a missing cell, or a cell whose kind the type does not take).
std::optional<std::int64_t> columnar_int64(const Cell* cell);
std::optional<double> columnar_float64(const Cell* cell);  // Int widened
std::optional<bool> columnar_boolean(const Cell* cell);
std::optional<std::string> columnar_utf8(const Cell* cell);  // non-text as compact JSON
const std::vector<std::uint8_t>* columnar_binary(const Cell* cell);
const std::vector<float>* columnar_float32_list(const Cell* cell);

}  // namespace ov::sqltables
