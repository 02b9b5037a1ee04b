// The catalogue records of the SQL table store and their stored form.
//
// The records themselves (TableSchema, Column, ColumnType, ColCheck, CmpOp,
// Cell, StoredFunction, FunctionArg, FunctionReturns, FunctionLanguage,
// AnnIndexPlan, AnnMethod, VectorMetric) are declared in
// defs/catalog.ovdef and carried by the codec engine. Stored values are
// MessagePack in the named form: a record is a map of all its fields in
// declaration order, a variant without payload its name, a variant with
// payload a one-entry map {name: payload}, an absent optional nil, a Bytes
// cell an array of integers. The readers also take the positional (array)
// form, field positions as keys, variant indices, names as bin, and skip
// unknown keys with their values; they stop at a nesting depth of 1024 and
// never reserve more than 1 MiB from a declared length. Bytes after the
// first value are ignored.
//
// Encoders fail only when the value cannot be written (out of memory); the
// error texts of both directions carry no prefix: callers add theirs
// ("decode schema: {}", "encode row: {}", ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ov/sqltables/catalog_records.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::sqltables {

using ov::types::Value;
// A stored row: one cell per column in the table's column order, possibly
// shorter than the current column list (rows written before ADD COLUMN).
using Row = std::vector<Cell>;

Result<std::string> encode_table_schema(const TableSchema& schema);
Result<TableSchema> decode_table_schema(std::string_view bytes);
Result<std::string> encode_row(const Row& row);
Result<Row> decode_row(std::string_view bytes);
Result<std::string> encode_stored_function(const StoredFunction& f);
Result<StoredFunction> decode_stored_function(std::string_view bytes);
Result<std::string> encode_ann_index_plan(const AnnIndexPlan& plan);
Result<AnnIndexPlan> decode_ann_index_plan(std::string_view bytes);

// Convenience constructors used across the store and its callers.
inline Cell null_cell() { return Cell::make_Null(); }
Column make_column(std::string name, ColumnType ty, bool nullable = true);

}  // namespace ov::sqltables
