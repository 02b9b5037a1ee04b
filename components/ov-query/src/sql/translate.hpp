// Binding a parsed PostgreSQL statement and writing it as SQLite SQL.
//
// One pass over libpg_query's tree: each expression is bound (names
// resolved with PostgreSQL's rules, one static type, functions resolved in
// the session's catalogue) and written at once as SQLite text over internal
// names: relation instances are t{n}, the columns of a base relation
// c{position} (only the referenced ones are declared), the output columns
// of every derived relation c0, c1, ... Literals become bound parameters
// (equal values share one), so client text never reaches SQLite. Where
// SQLite's semantics differ from PostgreSQL's (integer overflow, division
// by zero, LIKE, casts, scalar subqueries with more than one row, null
// ordering) the text calls helper functions or spells the behaviour out.
//
// Errors are PostgreSQL's planning texts ("column \"x\" does not exist");
// the entry adds "sql: ". Recursion is bounded (kMaxDepth).
#pragma once

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ov/query/sql/functions.hpp"
#include "sql/compiled.hpp"

namespace ov::query::sql {

using Node = PgQuery__Node;

inline constexpr int kMaxDepth = 1000;

// A typed value given for a $n parameter.
struct ParamValue {
  SqlType type;
  BoundParam value;
};

// What a statement may name. `resolve_table` answers the provider of a
// relation (building it on first use), nullptr when no such relation
// exists, or an error (a relation that cannot be built).
struct TranslateSession {
  const FunctionCatalog* functions = nullptr;
  // What stored views may call: they are planned before the catalogue's
  // session functions exist.
  const FunctionCatalog* view_functions = nullptr;
  std::function<Result<std::shared_ptr<BatchTableProvider>>(std::string_view schema, std::string_view name)>
      resolve_table;
  // Stored views: (name, SELECT text); a view may use the views before it.
  std::vector<std::pair<std::string, std::string>> views;
  std::vector<ParamValue> params;
  std::int64_t now_micros = 0;  // the statement's timestamp
  // Set while a stored view binds: views are planned before the catalogue
  // exists, so they see neither its tables nor its functions.
  bool binding_view = false;
  // Whether a bare call of a function the catalogue marks as a system
  // function names its column with its arguments.
  bool system_naming = true;
  // What table functions read of the session.
  TableFunctionContext table_ctx;
};

struct Bound {
  std::string sql;
  SqlType type;
  std::optional<std::string> literal;     // text of an untyped literal
  std::optional<BoundParam> constant;     // value of a literal constant
  std::string name;                       // PostgreSQL's output column name
  int strength = 0;                       // 0 "?column?", 1 weak, 2 strong
  std::string sys_name;                   // name inside a system function's column name
  bool has_agg = false;
  bool has_window = false;
  std::optional<std::string> ungrouped;   // a column outside aggregates, not grouped
};

struct OutCol {
  std::string name;
  SqlType type;
};

struct BoundQuery {
  std::string sql;  // a SELECT whose outputs are c0, c1, ...
  std::vector<OutCol> cols;
  // Core: one SELECT without ORDER BY, LIMIT or WITH; Compound: a bare
  // compound select; Other: anything else. Arms of a compound select that
  // SQLite cannot take as they are get wrapped.
  enum class Form : std::uint8_t { Core, Compound, Other } form = Form::Other;
};

class Translator {
 public:
  explicit Translator(TranslateSession& session);

  // A query statement (SELECT, VALUES, WITH ...), EXPLAIN or SHOW.
  Result<CompiledStatement> translate(const Node* stmt);

  // The relations a statement names, without binding it (views aside):
  // used to learn which tables a statement needs.
  struct ScopeColumn;
  struct RangeItem;
  struct Scope;
  struct ExprCtx;

 private:
  friend struct ExprBinder;
  // ---- queries
  Result<BoundQuery> bind_select(const PgQuery__SelectStmt* s, Scope* outer);
  Result<BoundQuery> bind_simple_select(const PgQuery__SelectStmt* s, Scope* outer);
  Result<BoundQuery> bind_values(const PgQuery__SelectStmt* s, Scope* outer);
  Result<BoundQuery> bind_set_operation(const PgQuery__SelectStmt* s, Scope* outer);
  Result<std::string> bind_with(const PgQuery__WithClause* w, Scope* outer);
  Result<std::string> bind_from_item(const Node* n, Scope& scope);
  Result<std::string> bind_range_var(const PgQuery__RangeVar* rv, Scope& scope);
  Result<std::string> bind_join(const PgQuery__JoinExpr* j, Scope& scope);
  Result<std::string> bind_range_function(const PgQuery__RangeFunction* rf, Scope& scope);
  // A relation served by `provider`, named `default_name` unless aliased.
  Result<std::string> bind_provider(const std::shared_ptr<BatchTableProvider>& provider, const PgQuery__Alias* alias,
                                    const std::string& default_name, Scope& scope);
  Result<std::string> bind_view(const std::string& name, const PgQuery__Alias* alias, Scope& scope, bool& found);
  Result<BoundQuery> coerce_query(BoundQuery q, const std::vector<SqlType>& to);
  // " LIMIT x OFFSET y" of a SELECT (empty when it has neither).
  Result<std::string> limit_clause(const PgQuery__SelectStmt* s, Scope* outer);
  // The ORDER BY and LIMIT of a set operation or VALUES: result columns by
  // name or position only (`refusal` otherwise).
  Result<BoundQuery> order_by_result_columns(BoundQuery q, const PgQuery__SelectStmt* s, Scope* outer,
                                             const std::string& refusal);
  Status apply_alias(RangeItem& item, const PgQuery__Alias* alias, const std::string& default_name, const Scope& scope);

  // ---- expressions
 public:
  Result<Bound> bind_expr(const Node* n, ExprCtx& ctx);
  Result<Bound> bind_expr_node(const Node* n, ExprCtx& ctx);
  Result<Bound> bind_bool(const Node* n, ExprCtx& ctx, std::string_view clause);
  Result<Bound> coerce(Bound e, const SqlType& to, bool explicit_cast);
  Result<SqlType> unify(const std::vector<Bound*>& items, std::string_view context);
  Result<Bound> bind_func_call(const PgQuery__FuncCall* f, ExprCtx& ctx);
  Result<Bound> bind_sub_link(const PgQuery__SubLink* s, ExprCtx& ctx);
  Result<Bound> bind_column_ref(const PgQuery__ColumnRef* c, ExprCtx& ctx);
  Result<Bound> bind_a_expr(const PgQuery__AExpr* a, ExprCtx& ctx);
  Result<Bound> bind_type_cast(const PgQuery__TypeCast* c, ExprCtx& ctx);
  Result<Bound> bind_case(const PgQuery__CaseExpr* c, ExprCtx& ctx);
  Result<Bound> binary_op(const std::string& op, Bound l, Bound r);
  // Untyped literals and NULLs take the other side's type.
  Status prepare_operands(const std::string& op, Bound& l, Bound& r);
  // Both sides of a comparison, converted to a comparable pair.
  Result<std::pair<Bound, Bound>> comparison_operands(const std::string& op, Bound l, Bound r);
  Result<std::string> bind_window(const PgQuery__WindowDef* w, ExprCtx& ctx);
  Result<std::string> order_items(PgQuery__Node* const* items, std::size_t n, ExprCtx& ctx);

  // ---- emission helpers
  std::string param(BoundParam p);
  Bound literal(BoundParam p, SqlType type, std::string sys_name);
  // The SQLite name of a call site of `f` with these argument types.
  std::string use_scalar(const ScalarFunction* f, const std::vector<SqlType>& args, const SqlType& result);
  std::string use_aggregate(const AggregateFunction* f, const std::vector<SqlType>& args, const SqlType& result);
  std::string call(const ScalarFunction* f, const std::vector<Bound>& args, const SqlType& result);
  std::string next_alias() { return "t" + std::to_string(++alias_counter_); }
  const ScalarFunction* helper(std::string_view name) const;
  std::size_t relation_index(const std::shared_ptr<BatchTableProvider>& p);
  void mark_column(std::size_t relation, std::size_t column);
  TranslateSession& session() { return session_; }
  Result<std::shared_ptr<BatchTableProvider>> lookup_table(std::string_view schema, std::string_view name);
  int& depth() { return depth_; }

  // Owned per-statement function definitions (aggregates with ORDER BY).
  const AggregateFunction* own(AggregateFunction f);
  const ScalarFunction* own(ScalarFunction f);

 private:
  TranslateSession& session_;
  CompiledStatement out_;
  std::vector<std::pair<BoundParam, int>> params_;  // value -> 1-based index
  std::map<BatchTableProvider*, std::size_t> relation_of_;
  std::vector<std::set<std::size_t>> used_columns_;
  std::map<std::string, std::string> function_names_;  // call-site key -> sqlite name
  int alias_counter_ = 0;
  int cte_counter_ = 0;
  int depth_ = 0;

  struct CteDef {
    std::string name;      // as the statement names it
    std::string sql_name;  // w{n}
    std::vector<OutCol> cols;
  };
  std::vector<std::vector<CteDef>> cte_frames_;
  std::vector<std::string> views_in_progress_;
  std::map<std::string, std::optional<BoundQuery>> view_cache_;  // nullopt: failed to bind
  std::size_t view_limit_ = SIZE_MAX;  // views visible while binding a view
  friend class TranslatorAccess;

 public:
  // Exposed for the implementation files.
  std::vector<std::vector<CteDef>>& cte_frames() { return cte_frames_; }
  int next_cte() { return ++cte_counter_; }
  CompiledStatement& out() { return out_; }
  using Cte = CteDef;
  Result<BoundQuery> view_query(std::size_t index);
};

struct Translator::ScopeColumn {
  std::string name;
  SqlType type;
  std::string qualifier;  // the item alias the SQL refers through (t{n})
  std::string column;     // c{k}
  std::optional<std::size_t> relation;  // base relation, for the declared columns
  std::size_t position = 0;             // batch column
  std::string sql_override;             // merged join columns: their expression
  bool hidden = false;                  // not visible unqualified nor in *
  std::string sql() const { return sql_override.empty() ? qualifier + "." + column : sql_override; }
};

struct Translator::RangeItem {
  std::string alias;  // the name the statement refers to it by ("" when none)
  std::vector<ScopeColumn> cols;
  bool join_merge = false;  // the merged columns of a USING join
};

struct Translator::Scope {
  std::vector<RangeItem> items;
  Scope* parent = nullptr;
};

struct Translator::ExprCtx {
  Scope* scope = nullptr;
  std::string clause;  // "WHERE", "GROUP BY", "HAVING", "ORDER BY", "SELECT", ...
  const std::set<std::string>* group_sqls = nullptr;
  bool in_aggregate = false;
  bool allow_aggregates = true;
  bool allow_windows = true;
  bool no_columns = false;  // LIMIT/OFFSET: no column may be named
  // The named windows of the SELECT (WINDOW w AS (...)).
  const std::map<std::string, const PgQuery__WindowDef*>* windows = nullptr;
};

// Parsing: the tree of one text, freed with the object.
class ParsedStatements {
 public:
  ParsedStatements() = default;
  ParsedStatements(const ParsedStatements&) = delete;
  ParsedStatements& operator=(const ParsedStatements&) = delete;
  ParsedStatements(ParsedStatements&& o) noexcept : tree_(o.tree_) { o.tree_ = nullptr; }
  ~ParsedStatements();
  std::size_t size() const { return tree_ ? tree_->n_stmts : 0; }
  const Node* statement(std::size_t i) const { return tree_->stmts[i]->stmt; }

 private:
  friend Result<ParsedStatements> parse_statements(std::string_view text);
  PgQuery__ParseResult* tree_ = nullptr;
};

// Parses with libpg_query after checking the text (UTF-8, no NUL, nesting
// within kMaxDepth); the error is the parser's message.
Result<ParsedStatements> parse_statements(std::string_view text);

// The helper functions the translator calls (casts, checked arithmetic,
// LIKE, ...), by their internal names.
const FunctionCatalog& helper_functions();
// PostgreSQL's built-in functions of every session (string, math,
// date/time, aggregates).
void add_builtin_functions(FunctionCatalog& catalog);

}  // namespace ov::query::sql
