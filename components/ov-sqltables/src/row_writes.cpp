// Row writes with their constraints: NOT NULL, defaults, serial columns,
// CHECK, and UNIQUE / PRIMARY KEY over the whole table.
#include <unordered_set>

#include "ov/sqltables/table_ops.hpp"
#include "ov/sqltables/values.hpp"
#include "tables.hpp"

namespace ov::sqltables {

using namespace detail;

namespace {

std::string q(std::string_view s) { return "`" + std::string(s) + "`"; }

Result<TableSchema> schema_for_write(ov::kvs::WriteTxn& txn, std::string_view table) {
  OV_ASSIGN_OR_RETURN(auto s, load_table_schema_in_txn(txn, table));
  if (!s) return Error("table " + q(table) + " does not exist");
  return std::move(*s);
}

Result<std::size_t> resolve(const TableSchema& s, std::string_view name, std::string_view table) {
  for (std::size_t i = 0; i < s.columns.size(); ++i)
    if (s.columns[i].name == name) return i;
  return Error("column " + q(name) + " does not exist in table " + q(table));
}

// The first column whose CHECK the row breaks.
const Column* broken_check(const TableSchema& s, const Row& row) {
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const Column& c = s.columns[i];
    if (c.check && !check_satisfied(*c.check, cell_to_json(row[i]))) return &c;
  }
  return nullptr;
}

// Rows of the table whose property map the filter accepts.
Result<std::vector<std::pair<std::uint64_t, Row>>> matching_rows(ov::kvs::WriteTxn& txn, const ov::kvs::Table& rows,
                                                                 std::string_view table, const TableSchema& s,
                                                                 const PropertyFilter& filter) {
  OV_ASSIGN_OR_RETURN(auto all, scan_rows(txn, rows, table, s.columns.size()));
  std::vector<std::pair<std::uint64_t, Row>> kept;
  for (auto& entry : all)
    if (ov::types::property_filter_matches(filter, row_property_map(s.columns, entry.second)))
      kept.push_back(std::move(entry));
  return kept;
}

}  // namespace

Result<std::vector<Row>> insert_rows(ov::kvs::WriteTxn& txn, std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<std::vector<Value>>& rows) {
  OV_ASSIGN_OR_RETURN(auto schema, schema_for_write(txn, table));
  std::vector<std::size_t> pos;
  pos.reserve(columns.size());
  for (const auto& name : columns) {
    OV_ASSIGN_OR_RETURN(std::size_t p, resolve(schema, name, table));
    pos.push_back(p);
  }
  OV_ASSIGN_OR_RETURN(auto seq, open_for_write(txn, kSeq));
  OV_ASSIGN_OR_RETURN(std::uint64_t first, read_counter(txn, seq, table));
  if (rows.size() > UINT64_MAX - first) return Error("row-id counter of table " + q(table) + " is exhausted");
  OV_TRY(write_counter(txn, seq, table, first + rows.size()));

  const std::size_t ncols = schema.columns.size();
  std::vector<bool> named(ncols, false);
  for (std::size_t p : pos) named[p] = true;
  std::vector<Row> built;
  std::vector<std::string> encoded;
  built.reserve(rows.size());
  encoded.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& values = rows[i];
    if (values.size() != columns.size())
      return Error("INSERT column/value count mismatch: " + std::to_string(columns.size()) + " columns, " +
                   std::to_string(values.size()) + " values");
    Row row(ncols, null_cell());
    for (std::size_t j = 0; j < pos.size(); ++j) {
      const Column& c = schema.columns[pos[j]];
      OV_ASSIGN_OR_RETURN(row[pos[j]], coerce_value(values[j], c.ty, c.nullable));
    }
    for (std::size_t p = 0; p < ncols; ++p) {
      if (named[p]) continue;
      const Column& c = schema.columns[p];
      if (c.serial) {
        OV_ASSIGN_OR_RETURN(row[p], coerce_value(Value::u64(first + i + 1), c.ty, false));
      } else if (c.default_) {
        OV_ASSIGN_OR_RETURN(row[p], coerce_value(*c.default_, c.ty, c.nullable));
      } else if (!c.nullable) {
        return Error("column " + q(c.name) + " is NOT NULL and was not supplied");
      }
    }
    if (const Column* c = broken_check(schema, row))
      return Error("new row violates CHECK constraint on column " + q(c->name));
    auto bytes = encode_row(row);
    if (!bytes) return Error("encode row: " + bytes.message());
    encoded.push_back(std::move(*bytes));
    built.push_back(std::move(row));
  }
  OV_ASSIGN_OR_RETURN(auto stored, open_for_write(txn, kRows));
  for (std::size_t i = 0; i < encoded.size(); ++i) OV_TRY(txn.put(stored, row_key(table, first + i), encoded[i]));
  OV_TRY(enforce_unique_columns(txn, table, schema.columns));
  return built;
}

Result<std::vector<Row>> update_rows(ov::kvs::WriteTxn& txn, std::string_view table,
                                     const std::map<std::string, Value>& assignments,
                                     const PropertyFilter& filter) {
  OV_ASSIGN_OR_RETURN(auto schema, schema_for_write(txn, table));
  std::vector<std::pair<std::size_t, Cell>> set;
  set.reserve(assignments.size());
  for (const auto& [name, value] : assignments) {
    OV_ASSIGN_OR_RETURN(std::size_t p, resolve(schema, name, table));
    const Column& c = schema.columns[p];
    OV_ASSIGN_OR_RETURN(Cell cell, coerce_value(value, c.ty, c.nullable));
    set.emplace_back(p, std::move(cell));
  }
  OV_ASSIGN_OR_RETURN(auto rows, open_for_write(txn, kRows));
  OV_ASSIGN_OR_RETURN(auto kept, matching_rows(txn, rows, table, schema, filter));
  std::vector<Row> out;
  out.reserve(kept.size());
  for (auto& [id, row] : kept) {
    for (const auto& [p, cell] : set) row[p] = cell;
    if (const Column* c = broken_check(schema, row))
      return Error("updated row violates CHECK constraint on column " + q(c->name));
    auto bytes = encode_row(row);
    if (!bytes) return Error("encode row: " + bytes.message());
    OV_TRY(txn.put(rows, row_key(table, id), *bytes));
    out.push_back(std::move(row));
  }
  OV_TRY(enforce_unique_columns(txn, table, schema.columns));
  return out;
}

Result<std::vector<Row>> delete_rows(ov::kvs::WriteTxn& txn, std::string_view table, const PropertyFilter& filter) {
  OV_ASSIGN_OR_RETURN(auto schema, schema_for_write(txn, table));
  OV_ASSIGN_OR_RETURN(auto rows, open_for_write(txn, kRows));
  OV_ASSIGN_OR_RETURN(auto kept, matching_rows(txn, rows, table, schema, filter));
  std::vector<Row> out;
  out.reserve(kept.size());
  for (auto& [id, row] : kept) {
    OV_TRY(txn.del(rows, row_key(table, id)));
    out.push_back(std::move(row));
  }
  return out;
}

Status enforce_unique_columns(ov::kvs::WriteTxn& txn, std::string_view table, const std::vector<Column>& columns) {
  std::vector<std::size_t> keyed;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].unique || columns[i].primary_key) keyed.push_back(i);
  if (keyed.empty()) return {};
  OV_ASSIGN_OR_RETURN(auto rows, open_for_write(txn, kRows));
  std::vector<std::unordered_set<std::string>> seen(keyed.size());
  std::optional<Error> bad;
  OV_TRY(txn.scan(rows, ov::kvs::Range::with_prefix(rows_prefix(table)), [&](std::string_view, std::string_view v) {
    auto row = decode_row(v);
    if (!row) {
      bad = Error("decode row: " + row.message());
      return false;
    }
    for (std::size_t k = 0; k < keyed.size(); ++k) {
      std::size_t p = keyed[k];
      if (p >= row->size()) continue;  // a short row reads NULL there
      Value j = cell_to_json((*row)[p]);
      if (j.is_null()) continue;
      if (!seen[k].insert(compact_json_text(j)).second) {
        bad = Error("duplicate key value violates unique constraint on column " + q(columns[p].name));
        return false;
      }
    }
    return true;
  }));
  if (bad) return *bad;
  return {};
}

}  // namespace ov::sqltables
