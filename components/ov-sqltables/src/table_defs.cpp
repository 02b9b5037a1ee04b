// Table definitions: CREATE, DROP and the ALTER TABLE actions, each inside
// the caller's write transaction.
#include <set>

#include "ov/sqltables/table_ops.hpp"
#include "ov/sqltables/values.hpp"
#include "tables.hpp"

namespace ov::sqltables {

using namespace detail;

namespace {

std::string q(std::string_view s) { return "`" + std::string(s) + "`"; }

Error no_table(std::string_view t) { return Error("table " + q(t) + " does not exist"); }
Error no_column(std::string_view c, std::string_view t) {
  return Error("column " + q(c) + " does not exist in table " + q(t));
}
Error column_exists(std::string_view c, std::string_view t) {
  return Error("column " + q(c) + " already exists in table " + q(t));
}

Result<TableSchema> must_load(ov::kvs::WriteTxn& txn, std::string_view table) {
  OV_ASSIGN_OR_RETURN(auto s, load_table_schema_in_txn(txn, table));
  if (!s) return no_table(table);
  return std::move(*s);
}

std::optional<std::size_t> column_index(const TableSchema& s, std::string_view name) {
  for (std::size_t i = 0; i < s.columns.size(); ++i)
    if (s.columns[i].name == name) return i;
  return std::nullopt;
}

Status put_row(ov::kvs::WriteTxn& txn, const ov::kvs::Table& rows, std::string_view table, std::uint64_t id,
               const Row& row) {
  auto bytes = encode_row(row);
  if (!bytes) return Error("encode row: " + bytes.message());
  return txn.put(rows, row_key(table, id), *bytes);
}

}  // namespace

Status save_table_schema(ov::kvs::WriteTxn& txn, const TableSchema& schema) {
  auto bytes = encode_table_schema(schema);
  if (!bytes) return Error("encode schema: " + bytes.message());
  OV_ASSIGN_OR_RETURN(auto cat, open_for_write(txn, kCatalog));
  return txn.put(cat, schema.name, *bytes);
}

Result<bool> create_table(ov::kvs::WriteTxn& txn, const TableSchema& schema, bool if_not_exists) {
  OV_TRY(check_table_name(schema.name));
  OV_ASSIGN_OR_RETURN(auto existing, load_table_schema_in_txn(txn, schema.name));
  if (existing) {
    if (if_not_exists) return false;
    return Error("table " + q(schema.name) + " already exists");
  }
  OV_TRY(save_table_schema(txn, schema));
  OV_ASSIGN_OR_RETURN(auto seq, open_for_write(txn, kSeq));
  OV_TRY(write_counter(txn, seq, schema.name, 0));
  return true;
}

Result<bool> drop_table(ov::kvs::WriteTxn& txn, std::string_view name, bool if_exists) {
  OV_ASSIGN_OR_RETURN(auto existing, load_table_schema_in_txn(txn, name));
  if (!existing) {
    if (if_exists) return false;
    return no_table(name);
  }
  OV_ASSIGN_OR_RETURN(auto cat, open_for_write(txn, kCatalog));
  OV_TRY(txn.del(cat, name));
  OV_ASSIGN_OR_RETURN(auto seq, open_for_write(txn, kSeq));
  OV_TRY(txn.del(seq, name));
  OV_ASSIGN_OR_RETURN(auto rows, open_for_write(txn, kRows));
  OV_ASSIGN_OR_RETURN(auto stored, scan_row_bytes(txn, rows, name));
  for (auto& [id, bytes] : stored) OV_TRY(txn.del(rows, row_key(name, id)));
  return true;
}

Status add_column(ov::kvs::WriteTxn& txn, std::string_view table, const Column& column) {
  OV_ASSIGN_OR_RETURN(auto schema, must_load(txn, table));
  if (column_index(schema, column.name)) return column_exists(column.name, table);
  schema.columns.push_back(column);
  return save_table_schema(txn, schema);
}

Status drop_column(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view column, bool if_exists) {
  OV_ASSIGN_OR_RETURN(auto schema, must_load(txn, table));
  auto pos = column_index(schema, column);
  if (!pos) {
    if (if_exists) return {};
    return no_column(column, table);
  }
  if (schema.columns.size() == 1)
    return Error("cannot drop the only column " + q(column) + " of table " + q(table));
  schema.columns.erase(schema.columns.begin() + std::ptrdiff_t(*pos));
  OV_TRY(save_table_schema(txn, schema));
  OV_ASSIGN_OR_RETURN(auto rows, open_for_write(txn, kRows));
  // Rows as stored (unpadded): a row too short to hold the cell keeps its length.
  OV_ASSIGN_OR_RETURN(auto stored, scan_rows(txn, rows, table, 0));
  for (auto& [id, row] : stored) {
    if (row.size() > *pos) row.erase(row.begin() + std::ptrdiff_t(*pos));
    OV_TRY(put_row(txn, rows, table, id, row));
  }
  return {};
}

Status rename_column(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view old_name,
                     std::string_view new_name) {
  OV_ASSIGN_OR_RETURN(auto schema, must_load(txn, table));
  if (new_name != old_name && column_index(schema, new_name)) return column_exists(new_name, table);
  auto pos = column_index(schema, old_name);
  if (!pos) return no_column(old_name, table);
  schema.columns[*pos].name = std::string(new_name);
  return save_table_schema(txn, schema);
}

Status rename_table(ov::kvs::WriteTxn& txn, std::string_view old_name, std::string_view new_name) {
  if (old_name == new_name) return {};
  OV_ASSIGN_OR_RETURN(auto schema, must_load(txn, old_name));
  OV_TRY(check_table_name(new_name));
  OV_ASSIGN_OR_RETURN(auto taken, load_table_schema_in_txn(txn, new_name));
  if (taken) return Error("table " + q(new_name) + " already exists");
  schema.name = std::string(new_name);
  OV_ASSIGN_OR_RETURN(auto cat, open_for_write(txn, kCatalog));
  OV_TRY(txn.del(cat, old_name));
  OV_TRY(save_table_schema(txn, schema));
  OV_ASSIGN_OR_RETURN(auto seq, open_for_write(txn, kSeq));
  OV_ASSIGN_OR_RETURN(auto counter, txn.take(seq, old_name));
  if (counter) OV_TRY(txn.put(seq, new_name, *counter));
  OV_ASSIGN_OR_RETURN(auto rows, open_for_write(txn, kRows));
  OV_ASSIGN_OR_RETURN(auto stored, scan_row_bytes(txn, rows, old_name));
  for (auto& [id, bytes] : stored) {
    OV_TRY(txn.del(rows, row_key(old_name, id)));
    OV_TRY(txn.put(rows, row_key(new_name, id), bytes));
  }
  return {};
}

Status alter_column_type(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view column,
                         const ColumnType& new_type) {
  OV_ASSIGN_OR_RETURN(auto schema, must_load(txn, table));
  auto pos = column_index(schema, column);
  if (!pos) return no_column(column, table);
  Column& col = schema.columns[*pos];
  OV_ASSIGN_OR_RETURN(auto rows, open_for_write(txn, kRows));
  OV_ASSIGN_OR_RETURN(auto stored, scan_rows(txn, rows, table, 0));
  // Values that the conversion makes equal would leave a stored duplicate
  // that fails every later write of the table: refuse them here.
  bool keyed = col.unique || col.primary_key;
  std::set<std::string> seen;
  for (auto& [id, row] : stored) {
    if (row.size() <= *pos) continue;
    auto cell = convert_cell_for_alter(row[*pos], new_type, col.nullable);
    if (!cell) return Error("cannot ALTER COLUMN " + q(column) + " TYPE: " + cell.message());
    row[*pos] = std::move(*cell);
    if (keyed) {
      Value v = cell_to_json(row[*pos]);
      if (!v.is_null() && !seen.insert(compact_json_text(v)).second)
        return Error("duplicate key value violates unique constraint on column " + q(col.name));
    }
  }
  for (auto& [id, row] : stored) OV_TRY(put_row(txn, rows, table, id, row));
  col.ty = new_type;
  return save_table_schema(txn, schema);
}

Status drop_constraint(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view constraint,
                       bool if_exists) {
  OV_ASSIGN_OR_RETURN(auto schema, must_load(txn, table));
  const std::string t(table);
  if (constraint == t + "_pkey") {
    bool changed = false;
    for (Column& c : schema.columns)
      if (c.primary_key) {
        c.primary_key = c.unique = false;
        changed = true;
      }
    if (changed) return save_table_schema(txn, schema);
  }
  bool matched = false;
  for (Column& c : schema.columns) {
    if (constraint == t + "_" + c.name + "_key" && (c.unique || c.primary_key)) {
      c.unique = c.primary_key = false;
      matched = true;
    } else if (constraint == t + "_" + c.name + "_check" && c.check) {
      c.check.reset();
      matched = true;
    }
  }
  if (matched) return save_table_schema(txn, schema);
  if (if_exists) return {};
  return Error("constraint " + q(constraint) + " does not exist on table " + q(table));
}

}  // namespace ov::sqltables
