// Changes to user tables: definitions (CREATE, DROP, the ALTER TABLE
// actions) and rows (INSERT, UPDATE, DELETE with their constraints).
//
// Every change is a TableOp. apply_table_ops runs a list in one durable
// write transaction, each op seeing the ones before it: all of the list or
// nothing (row-id counters included). apply_table_op runs one op the same
// way. Both block on disk and run whole on the calling thread.
//
// The steps below run inside a caller's write transaction and never commit
// or abort it; the first failure ends a step with its error text, and the
// caller then abandons the transaction, so nothing of it persists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/sqltables/records.hpp"
#include "ov/sqltables/store.hpp"
#include "ov/types/property_filter.hpp"
#include "ov/util/result.hpp"

namespace ov::sqltables {

using ov::types::PropertyFilter;

// ---- operations

struct CreateTable { TableSchema schema; bool if_not_exists = false; };
struct DropTable { std::string name; bool if_exists = false; };
struct AddColumn { std::string table; Column column; };
struct DropColumn { std::string table; std::string column; bool if_exists = false; };
struct RenameColumn { std::string table; std::string old_name; std::string new_name; };
struct RenameTable { std::string old_name; std::string new_name; };
struct AlterColumnType { std::string table; std::string column; ColumnType new_type; };
struct DropConstraint { std::string table; std::string constraint; bool if_exists = false; };
// rows[i][j] is the value of columns[j].
struct Insert { std::string table; std::vector<std::string> columns; std::vector<std::vector<Value>> rows; };
struct Update { std::string table; std::map<std::string, Value> assignments; PropertyFilter filter; };
struct Delete { std::string table; PropertyFilter filter; };

using TableOp = std::variant<CreateTable, DropTable, AddColumn, DropColumn, RenameColumn, RenameTable,
                             AlterColumnType, DropConstraint, Insert, Update, Delete>;

// What one op gave: `changed` for CreateTable (created) and DropTable
// (dropped), `rows` for Insert, Update and Delete (the rows written or
// removed); nothing for the ALTER actions.
struct TableOpOutcome {
  std::optional<bool> changed;
  std::vector<Row> rows;
};

// The number of rows the list's Insert, Update and Delete ops affected.
Result<std::uint64_t> apply_table_ops(SqlTableStore& store, const std::vector<TableOp>& ops);
Result<TableOpOutcome> apply_table_op(SqlTableStore& store, const TableOp& op);
// Insert that returns only the number of rows inserted.
Result<std::uint64_t> apply_counting_insert(SqlTableStore& store, const Insert& op);

// ---- steps inside a write transaction

// Encodes the schema and stores it under its name ("encode schema: {}").
Status save_table_schema(ov::kvs::WriteTxn& txn, const TableSchema& schema);

// True when created; false when it existed and if_not_exists was set
// ("table `{}` already exists" otherwise). Sets the row-id counter to 0.
// A name too long for a row key is refused before anything is written.
Result<bool> create_table(ov::kvs::WriteTxn& txn, const TableSchema& schema, bool if_not_exists);
// Removes the schema, the counter and every row.
Result<bool> drop_table(ov::kvs::WriteTxn& txn, std::string_view name, bool if_exists);
// Appends the column; stored rows are not touched and read NULL there.
Status add_column(ov::kvs::WriteTxn& txn, std::string_view table, const Column& column);
// Removes the column and its cell from every row long enough to hold it.
Status drop_column(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view column, bool if_exists);
Status rename_column(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view old_name,
                     std::string_view new_name);
// Moves the schema, the counter and every row (bytes unchanged).
Status rename_table(ov::kvs::WriteTxn& txn, std::string_view old_name, std::string_view new_name);
// Converts every stored cell of the column ("cannot ALTER COLUMN `{}` TYPE:
// {}"); on a UNIQUE or primary-key column two converted values that become
// equal fail with the uniqueness text and change nothing.
Status alter_column_type(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view column,
                         const ColumnType& new_type);
// "{table}_pkey", "{table}_{column}_key", "{table}_{column}_check".
Status drop_constraint(ov::kvs::WriteTxn& txn, std::string_view table, std::string_view constraint,
                       bool if_exists);

// The rows as stored, in input order. Row ids come from the table's
// counter, one read and one write per statement.
Result<std::vector<Row>> insert_rows(ov::kvs::WriteTxn& txn, std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<std::vector<Value>>& rows);
// The updated rows in row-id order.
Result<std::vector<Row>> update_rows(ov::kvs::WriteTxn& txn, std::string_view table,
                                     const std::map<std::string, Value>& assignments,
                                     const PropertyFilter& filter);
// The deleted rows in row-id order.
Result<std::vector<Row>> delete_rows(ov::kvs::WriteTxn& txn, std::string_view table, const PropertyFilter& filter);
// Every non-null value of each UNIQUE or primary-key column distinct by its
// compact JSON text, over the whole table; "duplicate key value violates
// unique constraint on column `{}`".
Status enforce_unique_columns(ov::kvs::WriteTxn& txn, std::string_view table, const std::vector<Column>& columns);

}  // namespace ov::sqltables
