// The function catalogue of the SQL engine: scalar and aggregate functions
// with their argument rules, result-type rules and evaluations.
//
// A function is resolved while a statement is bound: `resolve` sees the
// static types of the arguments and answers the result type, or the
// planning error (the statement then fails with "sql: {error}"); it may
// also set the types it wants an argument converted to (an untyped literal
// to a number, say), and the binder converts it before the call. Each call
// site is evaluated by SQLite with the argument types fixed at binding, so
// an evaluation reads its arguments through ArgValue, which knows both the
// static type and the value. A scalar either gives SQLite text to inline
// (`inline_sql`, for calls that map onto SQLite's own functions) or
// evaluates per row (`eval`). An evaluation error fails the statement with
// its text, which begins with the function's name.
//
// Catalogues are built once and are immutable afterwards; sessions read
// them from any thread. Evaluations run on the statement's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/query/sql/types.hpp"
#include "ov/util/result.hpp"

struct sqlite3_value;
struct sqlite3_context;

namespace ov::core {
struct GraphView;
}

namespace ov::query::sql {

// One argument of one evaluation.
class ArgValue {
 public:
  ArgValue(const SqlType* type, sqlite3_value* v) : type_(type), v_(v) {}
  const SqlType& type() const { return *type_; }
  bool is_null() const;
  std::int64_t as_int() const;  // Int, Bool, Timestamp, Date (a REAL is truncated)
  double as_float() const;      // any number
  bool as_bool() const;
  std::string_view as_text() const;   // the value's text (a number gives its SQLite text)
  std::string_view as_bytes() const;  // Bytes, List and Interval blobs
  // A vector: a List of numbers, or a text in the vector literal form
  // ([1, 2.5]); none when the value is null or does not read.
  std::optional<std::vector<float>> as_vector() const;
  // How SQLite holds the value (for helpers that pass values through).
  enum class Storage : std::uint8_t { Null, Integer, Real, Text, Blob };
  Storage storage() const;
  // The SQLite value itself (for the engine's own helpers).
  sqlite3_value* raw() const { return v_; }

 private:
  const SqlType* type_;
  sqlite3_value* v_;
};

// Where an evaluation puts its value (of the result type it resolved).
class ResultSink {
 public:
  ResultSink(sqlite3_context* ctx, const SqlType* result) : ctx_(ctx), result_(result) {}
  // The type the call was resolved to.
  const SqlType& result_type() const { return *result_; }
  void set_null();
  void set_int(std::int64_t v);
  void set_float(double v);  // a NaN is stored as null by SQLite; keep that in mind
  void set_bool(bool v);
  void set_text(std::string_view v);
  void set_bytes(std::string_view v);
  void set_vector(std::span<const float> v);  // a List of Real
  void error(std::string_view message);
  // A value derived from argument `arg` kept across rows while that
  // argument stays the same constant (a parsed literal, say); null when
  // none is kept.
  void* cached(int arg) const;
  void cache(int arg, void* value, void (*destroy)(void*));

 private:
  sqlite3_context* ctx_;
  const SqlType* result_;
};

enum class Volatility : std::uint8_t { Immutable, Stable, Volatile };

// How the output column of a bare call is named: as PostgreSQL names it
// (the function's name), or as the system's own functions are named: the
// name, then the arguments' names joined by "," in parentheses
// ("format_type(Int64(1043),Int64(-1))").
enum class ColumnNaming : std::uint8_t { Postgres, System };

using ResolveFn = std::function<Result<SqlType>(std::vector<SqlType>& args)>;

struct ScalarFunction {
  std::string name;
  ResolveFn resolve;
  Volatility volatility = Volatility::Immutable;
  ColumnNaming naming = ColumnNaming::Postgres;
  // SQLite text for the call from the arguments' SQLite texts; when set,
  // `eval` is not used.
  std::function<std::string(const std::vector<std::string>& args, const std::vector<SqlType>& types)> inline_sql;
  std::function<void(std::span<const ArgValue> args, ResultSink& out)> eval;
};

// Per-group state of an aggregate.
class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // One input row; an error fails the statement.
  virtual Status update(std::span<const ArgValue> args) = 0;
  virtual void finish(ResultSink& out) = 0;
  // The value so far without ending the group (window use, `window` set).
  virtual void current(ResultSink& out) { out.error("not a window function"); }
};

struct AggregateFunction {
  std::string name;
  ResolveFn resolve;
  ColumnNaming naming = ColumnNaming::Postgres;
  // SQLite's own aggregate of that name serves the call (count, sum, ...);
  // the arguments pass as their SQLite texts.
  std::string sqlite_name;
  // Otherwise a fresh accumulator per group, for the resolved argument types.
  std::function<std::unique_ptr<Accumulator>(const std::vector<SqlType>& types)> make;
  // Usable over a window frame that never shrinks (OVER ()).
  bool window = false;
};

// One argument of a table function as written: a literal (a signed
// number counts as one) or any other expression, with its display text.
struct TableArg {
  enum class Kind : std::uint8_t { Expr, Null, Int, UInt, Float, Text, Bool } kind = Kind::Expr;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  bool b = false;
  std::string display;
};

// What a table function may read of the statement's session.
struct TableFunctionContext {
  std::shared_ptr<const ov::core::GraphView> view;  // none outside graph sessions
  // Whether the statement was cancelled (its time-out passed): long
  // computations ask between steps and fail with "statement cancelled".
  std::function<bool()> cancelled = [] { return false; };
};

// A function in FROM: invoked once while the statement is bound; its one
// batch becomes the relation.
struct TableFunction {
  std::string name;
  std::function<Result<RecordBatch>(const std::vector<TableArg>& args, const TableFunctionContext& ctx)> invoke;
};

class FunctionCatalog {
 public:
  // A later function of the same name replaces an earlier one.
  void add(ScalarFunction f);
  void add(AggregateFunction f);
  void add(TableFunction f);
  const ScalarFunction* scalar(std::string_view name) const;
  const AggregateFunction* aggregate(std::string_view name) const;
  const TableFunction* table(std::string_view name) const;

 private:
  std::map<std::string, std::shared_ptr<const ScalarFunction>, std::less<>> scalars_;
  std::map<std::string, std::shared_ptr<const AggregateFunction>, std::less<>> aggregates_;
  std::map<std::string, std::shared_ptr<const TableFunction>, std::less<>> tables_;
};

// Helpers for argument rules. Each returns the planning error PostgreSQL
// gives for a call that fits no signature:
// "function name(text, bigint) does not exist".
Error no_such_function(std::string_view name, const std::vector<SqlType>& args);

}  // namespace ov::query::sql
