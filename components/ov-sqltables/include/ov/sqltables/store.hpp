// The SQL table store: one file of the embedded key-value store (LMDB
// through ov-kvs) holding what SQL clients define beside the graphs.
//
// Tables of the file (created by the first write transaction that opens
// each; until then every read sees them empty):
//   __sql_catalog__      table name -> TableSchema (records.hpp form)
//   __sql_rows__         (table name, row id) -> row (a list of Cell)
//   __sql_seq__          table name -> next row id, 8 bytes little-endian
//   __sql_views__        view name -> the view's SQL text
//   __sql_functions__    function name -> StoredFunction
//   __sql_extensions__   extension name -> "" (presence only)
//   __sql_ann_indexes__  text -> AnnIndexPlan (read only; nothing here writes it)
// Row keys are ov::kvs::key::Builder().str(name).u64(id): ordered by the
// table name, then numerically by row id, so one table's rows form one
// contiguous run in id order, apart from every other table's (also from a
// table whose name merely begins the same way).
//
// Names are stored exactly as given: compared bytewise, case-sensitive.
// Tables, views, functions and extensions are separate namespaces, except
// that a view or function may not take an existing table's name.
//
// Transactions: every read operation runs in a read transaction of its own
// and sees the last commit before it began; a table that cannot be opened
// for reading reads as empty. Every change is one write transaction that
// commits durably (fsynced before the call returns) or, on the first
// error, is abandoned whole. The store admits one write transaction at a
// time; a write transaction is begun, committed and aborted on one thread,
// so each writing call runs whole on the calling (blocking) thread.
//
// SqlTableStore is a cheap shared handle, safe to use from any thread.
// Errors are whole texts; store failures carry the store's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/sqltables/records.hpp"
#include "ov/util/result.hpp"

namespace ov::sqltables {

class SqlTableStore {
 public:
  SqlTableStore() = default;
  explicit SqlTableStore(ov::kvs::Store kv) : kv_(std::move(kv)) {}
  bool valid() const { return kv_.valid(); }
  const std::string& path() const { return kv_.path(); }
  ov::kvs::Store& kv() { return kv_; }
  const ov::kvs::Store& kv() const { return kv_; }

 private:
  ov::kvs::Store kv_;
};

// ---- the file and the process-wide handle

// Where the file lives, from the start-up settings.
struct SqlTablesPlacement {
  std::optional<std::string> tables_path;  // an explicit file path (ORVANE_SQL_TABLES_PATH)
  std::optional<std::string> persist_dir;  // the server's persistence directory
};
// The explicit path when set and not empty, else "sql_tables.kvs" in the
// persistence directory when that is set and not empty; none means a
// private temporary directory (0700) made at the first opening.
std::optional<std::string> sql_tables_path(const SqlTablesPlacement& placement);

// Sets the placement the shared handle opens with; takes effect only
// before the first successful shared_sql_table_store().
void set_sql_tables_placement(SqlTablesPlacement placement);

// The process-wide handle: the first call opens (creating, mode 0600) the
// file and logs its path; later calls return the same handle. Fails with
// "open user table store at {path}: open sql table store: {reason}"; a
// failed opening is tried again at the next call.
Result<SqlTableStore> shared_sql_table_store();

// A store on a file of its own (tests, tools, a prepared file).
Result<SqlTableStore> open_sql_table_store(const std::string& path);

// A write transaction whose commit is durable when it returns.
Result<ov::kvs::WriteTxn> begin_durable_write(SqlTableStore& store);

// ---- catalogue reads

// The schema, or none when the table is not recorded.
// "decode schema: {}" when the stored value does not decode.
Result<std::optional<TableSchema>> load_table_schema(const SqlTableStore& store, std::string_view name);
// The same inside a write transaction, seeing its own changes.
Result<std::optional<TableSchema>> load_table_schema_in_txn(ov::kvs::WriteTxn& txn, std::string_view name);
// Every recorded table name, ascending bytewise.
Result<std::vector<std::string>> list_table_names(const SqlTableStore& store);
// Every row of the table in row-id order, each padded with Null up to the
// schema's column count. "table `{}` does not exist"; "decode row: {}".
// The schema and the rows are read in two transactions.
Result<std::vector<Row>> read_user_table(const SqlTableStore& store, std::string_view name);

// ---- views, stored functions, extensions

// Fails with "`{}` is a table; cannot create a view with that name" (also
// with or_replace) and, without or_replace, "view `{}` already exists".
Status create_view(SqlTableStore& store, std::string_view name, std::string_view sql, bool or_replace);
// Whether a view was removed; "view `{}` does not exist" without if_exists.
Result<bool> drop_view(SqlTableStore& store, std::string_view name, bool if_exists);
// (name, SQL text) pairs ascending by name.
Result<std::vector<std::pair<std::string, std::string>>> list_views(const SqlTableStore& store);

// "`{}` is a table; cannot create a function with that name";
// "function `{}` already exists" without or_replace.
Status create_function(SqlTableStore& store, const StoredFunction& f, bool or_replace);
// "function `{}` does not exist" without if_exists.
Result<bool> drop_function(SqlTableStore& store, std::string_view name, bool if_exists);
// Every stored function ascending by name; "decode function: {}" fails the
// whole listing.
Result<std::vector<StoredFunction>> list_stored_functions(const SqlTableStore& store);

// True when newly recorded, false when it was there already.
Result<bool> create_extension(SqlTableStore& store, std::string_view name);
// "extension `{}` does not exist" without if_exists.
Result<bool> drop_extension(SqlTableStore& store, std::string_view name, bool if_exists);

// Every vector-index definition ordered by its key; "decode ann index: {}"
// fails the whole listing.
Result<std::vector<AnnIndexPlan>> list_ann_indexes(const SqlTableStore& store);

}  // namespace ov::sqltables
