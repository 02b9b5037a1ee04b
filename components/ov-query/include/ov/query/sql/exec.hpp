// The SQL execution entries: one statement over a graph (its `nodes` and
// `edges` tables, user tables, views and the catalogues), or over tables
// the caller hands in.
//
// Each call runs wholly on the calling thread: the text is parsed
// (libpg_query), bound with PostgreSQL's rules against the tables and
// functions of the call's session, written as SQLite SQL over virtual
// tables and run on a fresh in-memory SQLite connection. Nothing survives
// a call. Entries block; call them from a blocking thread.
//
// Errors are single texts: "sql: {}" for what fails before execution
// (syntax, names, types: "sql: syntax error at or near \"SELEC\"", "sql:
// multiple statements per query are not supported", a non-query), "stream:
// {}" for an evaluation error ("stream: bigint out of range"), "statement
// cancelled" once the cancel flag is set (also mid-statement), and the
// table builders' texts ("record batch: {}", ...).
//
// `nodes` and `edges` are built from the view only when the statement, or
// a catalogue table it reads, needs them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/query/columnar.hpp"
#include "ov/query/sql/result.hpp"
#include "ov/query/sql/types.hpp"
#include "ov/sqltables/records.hpp"
#include "ov/text/cancel.hpp"
#include "ov/util/result.hpp"

namespace ov::query::sql {

// A shared stop flag: set by another thread (a time-out, a cancel request),
// read by the running statement.
using CancelFlag = std::shared_ptr<ov::text::CancelToken>;
CancelFlag new_cancel_flag();

inline constexpr std::uint64_t DEFAULT_SPILL_ROWS = 200000;

// Settings of the engine, read once at start-up by the server.
struct SqlEngineOptions {
  std::uint64_t spill_rows = DEFAULT_SPILL_ROWS;  // rows held in memory before spilling
  std::uint64_t max_indexed_properties = 32;      // equality indexes per table
  std::vector<std::string> indexed_properties;    // built at a table's first index build
  std::filesystem::path temp_dir;                 // empty: the system's temporary directory
};

// A user table of the SQL table store as a batch (its schema inside).
struct UserTableBatch {
  std::string name;
  RecordBatch batch;
};

// A typed value for a $n placeholder (the PostgreSQL Bind step, PL/pgSQL).
struct SqlParameter {
  SqlType type;
  ov::types::Value value;  // null, a number, a string (texts; bytes as their raw bytes), a boolean
};

struct GraphSqlInputs {
  std::shared_ptr<const ov::core::GraphView> view;
  // Batches already built (possibly narrowed); built from `view` when absent.
  std::optional<RecordBatch> nodes;
  std::optional<RecordBatch> edges;
  std::vector<UserTableBatch> user_tables;
  std::vector<std::pair<std::string, std::string>> views;  // (name, SELECT text)
  std::vector<ov::sqltables::StoredFunction> functions;
  std::vector<ov::sqltables::AnnIndexPlan> ann_indexes;
  std::vector<SqlParameter> parameters;
};

struct EncodedRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::uint8_t>> rows;  // each one MessagePack array
  bool truncated = false;
};

struct BatchSet {
  SchemaRef schema;
  std::vector<RecordBatch> batches;
  bool truncated = false;
};

struct NamedTable {
  std::string name;
  SchemaRef schema;
  std::vector<RecordBatch> batches;
};

Result<SqlResult> execute_sql_on_graph(GraphSqlInputs inputs, std::string_view sql, const CancelFlag& cancel,
                                       const SqlEngineOptions& options);
Result<EncodedRows> execute_sql_to_msgpack_rows(const ov::core::GraphView& view, std::string_view sql,
                                                const CancelFlag& cancel, const SqlEngineOptions& options);
Result<BatchSet> execute_sql_to_batches(const ov::core::GraphView& view, std::string_view sql,
                                        const CancelFlag& cancel, const SqlEngineOptions& options);
Result<SqlResult> execute_sql_on_tables(std::vector<NamedTable> tables, std::string_view sql,
                                        const SqlEngineOptions& options);

// The result columns of a statement over a graph, without running it.
Result<std::vector<SqlColumn>> plan_sql_on_graph(GraphSqlInputs inputs, std::string_view sql,
                                                 const SqlEngineOptions& options);

}  // namespace ov::query::sql
