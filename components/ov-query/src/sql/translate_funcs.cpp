// Function calls (scalar, aggregate, window) and subquery expressions.
#include <algorithm>
#include <cstring>
#include <set>

#include <sqlite3.h>

#include "sql/translate.hpp"

namespace ov::query::sql {

namespace {

using K = TypeKind;

std::string str_of(const Node* n) {
  return n && n->node_case == PG_QUERY__NODE__NODE_STRING && n->string ? n->string->sval : "";
}

void merge_flags(Bound& into, const Bound& from) {
  into.has_agg = into.has_agg || from.has_agg;
  into.has_window = into.has_window || from.has_window;
  if (!into.ungrouped && from.ungrouped) into.ungrouped = from.ungrouped;
}

const std::set<std::string>& window_only() {
  static const std::set<std::string> k = {"row_number", "rank",       "dense_rank", "percent_rank", "cume_dist",
                                          "ntile",      "lag",        "lead",       "first_value",  "last_value",
                                          "nth_value"};
  return k;
}

// A value copied out of SQLite for later use (ordered aggregates).
struct HeldValue {
  sqlite3_value* v = nullptr;
  explicit HeldValue(sqlite3_value* src) : v(sqlite3_value_dup(src)) {}
  HeldValue(HeldValue&& o) noexcept : v(o.v) { o.v = nullptr; }
  HeldValue& operator=(HeldValue&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~HeldValue() {
    if (v) sqlite3_value_free(v);
  }
};

// Compares two held values as SQLite orders them (NULL first, then
// numbers, texts, blobs).
int compare_values(sqlite3_value* a, sqlite3_value* b) {
  const int ta = sqlite3_value_type(a), tb = sqlite3_value_type(b);
  auto rank = [](int t) { return t == SQLITE_NULL ? 0 : (t == SQLITE_INTEGER || t == SQLITE_FLOAT) ? 1 : t == SQLITE_TEXT ? 2 : 3; };
  if (rank(ta) != rank(tb)) return rank(ta) < rank(tb) ? -1 : 1;
  switch (rank(ta)) {
    case 0: return 0;
    case 1: {
      if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER) {
        auto x = sqlite3_value_int64(a), y = sqlite3_value_int64(b);
        return x < y ? -1 : x > y ? 1 : 0;
      }
      const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    default: {
      const int na = sqlite3_value_bytes(a), nb = sqlite3_value_bytes(b);
      const void* pa = ta == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
      const void* pb = tb == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
      const int c = std::memcmp(pa, pb, std::size_t(std::min(na, nb)));
      if (c != 0) return c < 0 ? -1 : 1;
      return na < nb ? -1 : na > nb ? 1 : 0;
    }
  }
}

struct SortKey {
  bool desc = false;
  bool nulls_first = false;
};

// Buffers the rows of a group, then feeds the inner accumulator in the
// order of the call's ORDER BY keys (the trailing arguments).
class OrderedAccumulator : public Accumulator {
 public:
  OrderedAccumulator(std::unique_ptr<Accumulator> inner, std::vector<SqlType> types, std::size_t nvalues,
                     std::vector<SortKey> keys)
      : inner_(std::move(inner)), types_(std::move(types)), nvalues_(nvalues), keys_(std::move(keys)) {}

  Status update(std::span<const ArgValue> args) override {
    std::vector<HeldValue> row;
    row.reserve(args.size());
    for (const auto& a : args) {
      row.emplace_back(a.raw());
      if (!row.back().v) return Error("out of memory");
    }
    rows_.push_back(std::move(row));
    return {};
  }

  void finish(ResultSink& out) override {
    std::stable_sort(rows_.begin(), rows_.end(), [&](const auto& x, const auto& y) {
      for (std::size_t k = 0; k < keys_.size(); ++k) {
        sqlite3_value* a = x[nvalues_ + k].v;
        sqlite3_value* b = y[nvalues_ + k].v;
        const bool an = sqlite3_value_type(a) == SQLITE_NULL, bn = sqlite3_value_type(b) == SQLITE_NULL;
        if (an != bn) return keys_[k].nulls_first ? an : bn;
        if (an) continue;
        int c = compare_values(a, b);
        if (keys_[k].desc) c = -c;
        if (c != 0) return c < 0;
      }
      return false;
    });
    for (const auto& row : rows_) {
      std::vector<ArgValue> args;
      for (std::size_t i = 0; i < nvalues_; ++i) args.emplace_back(&types_[i], row[i].v);
      if (auto st = inner_->update(args); !st.ok()) return out.error(st.message());
    }
    inner_->finish(out);
  }

 private:
  std::unique_ptr<Accumulator> inner_;
  std::vector<SqlType> types_;
  std::size_t nvalues_;
  std::vector<SortKey> keys_;
  std::vector<std::vector<HeldValue>> rows_;
};

}  // namespace

Result<std::string> Translator::order_items(PgQuery__Node* const* items, std::size_t n, ExprCtx& ctx) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* sb = items[i]->sort_by;
    if (sb->sortby_dir == PG_QUERY__SORT_BY_DIR__SORTBY_USING) return Error("ORDER BY ... USING is not supported");
    OV_ASSIGN_OR_RETURN(Bound e, bind_expr(sb->node, ctx));
    if (e.type.kind == K::Unknown) {
      OV_ASSIGN_OR_RETURN(e, coerce(std::move(e), SqlType::of(K::Text), false));
    }
    const bool desc = sb->sortby_dir == PG_QUERY__SORT_BY_DIR__SORTBY_DESC;
    bool nulls_first = desc;
    if (sb->sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST) nulls_first = true;
    if (sb->sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST) nulls_first = false;
    out += (i ? ", " : "") + e.sql + (desc ? " DESC" : " ASC") + (nulls_first ? " NULLS FIRST" : " NULLS LAST");
  }
  return out;
}

Result<std::string> Translator::bind_window(const PgQuery__WindowDef* w, ExprCtx& ctx) {
  ExprCtx inner = ctx;
  inner.allow_windows = false;
  inner.clause = "window definition";
  std::string out = "(";
  const PgQuery__WindowDef* base = nullptr;
  if (w->refname && *w->refname) {
    if (ctx.windows) {
      auto it = ctx.windows->find(w->refname);
      if (it != ctx.windows->end()) base = it->second;
    }
    if (!base) return Error("window \"" + std::string(w->refname) + "\" does not exist");
  }
  if (w->name && *w->name && !w->n_partition_clause && !w->n_order_clause && !(w->frame_options & 1) && ctx.windows) {
    auto it = ctx.windows->find(w->name);
    if (it == ctx.windows->end()) return Error("window \"" + std::string(w->name) + "\" does not exist");
    base = it->second;
  }
  const auto* part_src = base && !w->n_partition_clause ? base : w;
  if (part_src->n_partition_clause) {
    out += "PARTITION BY ";
    for (std::size_t i = 0; i < part_src->n_partition_clause; ++i) {
      OV_ASSIGN_OR_RETURN(Bound e, bind_expr(part_src->partition_clause[i], inner));
      out += (i ? ", " : "") + e.sql;
    }
  }
  const auto* order_src = base && !w->n_order_clause ? base : w;
  if (order_src->n_order_clause) {
    OV_ASSIGN_OR_RETURN(std::string order, order_items(order_src->order_clause, order_src->n_order_clause, inner));
    out += (part_src->n_partition_clause ? " ORDER BY " : "ORDER BY ") + order;
  }
  const auto* frame_src = base && !(w->frame_options & 1) ? base : w;
  const int f = frame_src->frame_options;
  if (f & 1) {  // a frame clause was written
    std::string frame = (f & 0x2) ? "RANGE" : (f & 0x4) ? "ROWS" : "GROUPS";
    auto bound = [&](bool start, const Node* offset) -> Result<std::string> {
      const int up = start ? 0x20 : 0x40, uf = start ? 0x80 : 0x100, cur = start ? 0x200 : 0x400,
                op = start ? 0x800 : 0x1000, of = start ? 0x2000 : 0x4000;
      if (f & up) return std::string("UNBOUNDED PRECEDING");
      if (f & uf) return std::string("UNBOUNDED FOLLOWING");
      if (f & cur) return std::string("CURRENT ROW");
      if (f & (op | of)) {
        ExprCtx c = inner;
        c.no_columns = true;
        c.clause = "ROWS";
        OV_ASSIGN_OR_RETURN(Bound e, bind_expr(offset, c));
        return e.sql + ((f & op) ? " PRECEDING" : " FOLLOWING");
      }
      return std::string(start ? "UNBOUNDED PRECEDING" : "CURRENT ROW");
    };
    OV_ASSIGN_OR_RETURN(std::string s, bound(true, frame_src->start_offset));
    if (f & 0x10) {
      OV_ASSIGN_OR_RETURN(std::string e, bound(false, frame_src->end_offset));
      frame += " BETWEEN " + s + " AND " + e;
    } else {
      frame += " " + s;
    }
    if (f & 0x8000) frame += " EXCLUDE CURRENT ROW";
    if (f & 0x10000) frame += " EXCLUDE GROUP";
    if (f & 0x20000) frame += " EXCLUDE TIES";
    out += (out.size() > 1 ? " " : "") + frame;
  }
  return out + ")";
}

Result<Bound> Translator::bind_func_call(const PgQuery__FuncCall* f, ExprCtx& ctx) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < f->n_funcname; ++i) parts.push_back(str_of(f->funcname[i]));
  std::string name = parts.empty() ? "" : parts.back();
  if (parts.size() == 2 && parts[0] != "pg_catalog") {
    std::vector<SqlType> none;
    return no_such_function(parts[0] + "." + name, none);
  }
  std::string column_name = name;
  if (name == "extract" && parts.size() == 2) name = "date_part";
  if (f->agg_within_group) return Error("WITHIN GROUP is not supported");
  if ((name == "now" || name == "transaction_timestamp" || name == "statement_timestamp") && f->n_args == 0 &&
      !f->over && (parts.size() == 1 || parts[0] == "pg_catalog")) {
    // The statement's timestamp: every call within one statement agrees.
    BoundParam p;
    p.kind = BoundParam::Kind::Int;
    p.i = session_.now_micros;
    Bound b = literal(p, SqlType::of(K::Timestamp), name + "()");
    b.name = column_name;
    b.strength = 2;
    return b;
  }
  if (f->func_variadic) return Error("VARIADIC calls are not supported");

  const FunctionCatalog& cat = *session_.functions;
  const AggregateFunction* agg = cat.aggregate(name);
  const bool is_window_only = window_only().count(name) > 0;
  const bool is_window = f->over != nullptr;
  if ((f->agg_star || f->agg_distinct || f->agg_order || f->agg_filter) && !agg && !is_window_only) {
    std::vector<SqlType> none;
    if (f->agg_star) return Error("function " + name + "(*) does not exist");
    return Error(name + " is not an aggregate function");
  }
  if (is_window_only && !is_window) return Error("window function " + name + " requires an OVER clause");

  Bound out;
  out.name = column_name;
  out.strength = 2;

  // Arguments.
  ExprCtx arg_ctx = ctx;
  const bool aggregate_call = agg && !is_window;
  if (aggregate_call) {
    if (ctx.in_aggregate) return Error("aggregate function calls cannot be nested");
    if (!ctx.allow_aggregates) return Error("aggregate functions are not allowed in " + ctx.clause);
    arg_ctx.in_aggregate = true;
    arg_ctx.allow_windows = false;
    arg_ctx.group_sqls = nullptr;
  }
  if (is_window) {
    if (!ctx.allow_windows) return Error("window functions are not allowed in " + ctx.clause);
    if (ctx.in_aggregate) return Error("aggregate function calls cannot contain window function calls");
    arg_ctx.allow_windows = false;
  }
  std::vector<Bound> args;
  for (std::size_t i = 0; i < f->n_args; ++i) {
    if (f->args[i]->node_case == PG_QUERY__NODE__NODE_NAMED_ARG_EXPR) return Error("named arguments are not supported");
    OV_ASSIGN_OR_RETURN(Bound a, bind_expr(f->args[i], arg_ctx));
    args.push_back(std::move(a));
  }
  std::vector<SqlType> types;
  for (const auto& a : args) types.push_back(a.type);
  auto apply_types = [&](const std::vector<SqlType>& want) -> Status {
    for (std::size_t i = 0; i < args.size() && i < want.size(); ++i)
      if (!(args[i].type == want[i])) {
        OV_ASSIGN_OR_RETURN(args[i], coerce(std::move(args[i]), want[i], false));
      }
    return {};
  };
  auto sys_name = [&] {
    std::string s = name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + args[i].sys_name;
    return s + ")";
  };

  if (is_window_only) {
    SqlType result;
    if (name == "row_number" || name == "rank" || name == "dense_rank" || name == "ntile") {
      if ((name == "ntile") != (args.size() == 1)) return no_such_function(name, types);
      result = SqlType::of(K::Int);
      if (name == "ntile") OV_TRY(apply_types({SqlType::of(K::Int)}));
    } else if (name == "percent_rank" || name == "cume_dist") {
      if (!args.empty()) return no_such_function(name, types);
      result = SqlType::of(K::Float);
    } else if (name == "lag" || name == "lead") {
      if (args.empty() || args.size() > 3) return no_such_function(name, types);
      if (args[0].type.kind == K::Unknown) {
        OV_ASSIGN_OR_RETURN(args[0], coerce(std::move(args[0]), SqlType::of(K::Text), false));
      }
      result = args[0].type;
      if (args.size() >= 2) {
        OV_ASSIGN_OR_RETURN(args[1], coerce(std::move(args[1]), SqlType::of(K::Int), false));
      }
      if (args.size() == 3) {
        std::vector<Bound*> ptrs = {&args[0], &args[2]};
        OV_ASSIGN_OR_RETURN(result, unify(ptrs, "lag/lead"));
      }
    } else {
      const std::size_t want = name == "nth_value" ? 2 : 1;
      if (args.size() != want) return no_such_function(name, types);
      if (args[0].type.kind == K::Unknown) {
        OV_ASSIGN_OR_RETURN(args[0], coerce(std::move(args[0]), SqlType::of(K::Text), false));
      }
      if (want == 2) {
        OV_ASSIGN_OR_RETURN(args[1], coerce(std::move(args[1]), SqlType::of(K::Int), false));
      }
      result = args[0].type;
    }
    out.sql = name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) out.sql += (i ? ", " : "") + args[i].sql;
    OV_ASSIGN_OR_RETURN(std::string over, bind_window(f->over, ctx));
    out.sql += ") OVER " + over;
    out.type = result;
    out.has_window = true;
    out.sys_name = sys_name();
    for (const auto& a : args) merge_flags(out, a);
    out.has_window = true;
    return out;
  }

  if (agg) {
    if (f->agg_star) {
      if (name != "count") return Error("function " + name + "(*) does not exist");
      out.sql = "count(*)";
      out.type = SqlType::of(K::Int);
      out.sys_name = "count(*)";
    } else {
      OV_ASSIGN_OR_RETURN(SqlType result, agg->resolve(types));
      OV_TRY(apply_types(types));
      std::string argsql;
      for (std::size_t i = 0; i < args.size(); ++i) argsql += (i ? ", " : "") + args[i].sql;
      std::vector<SqlType> final_types;
      for (const auto& a : args) final_types.push_back(a.type);
      if (!agg->sqlite_name.empty()) {
        out.sql = agg->sqlite_name + "(" + (f->agg_distinct ? "DISTINCT " : "") + argsql + ")";
      } else if (f->n_agg_order > 0) {
        // ORDER BY inside the call: the keys ride along as extra arguments.
        std::vector<SortKey> keys;
        std::vector<SqlType> all_types = final_types;
        for (std::size_t i = 0; i < f->n_agg_order; ++i) {
          const auto* sb = f->agg_order[i]->sort_by;
          OV_ASSIGN_OR_RETURN(Bound k, bind_expr(sb->node, arg_ctx));
          if (k.type.kind == K::Unknown) {
            OV_ASSIGN_OR_RETURN(k, coerce(std::move(k), SqlType::of(K::Text), false));
          }
          SortKey key;
          key.desc = sb->sortby_dir == PG_QUERY__SORT_BY_DIR__SORTBY_DESC;
          key.nulls_first = key.desc;
          if (sb->sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST) key.nulls_first = true;
          if (sb->sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST) key.nulls_first = false;
          keys.push_back(key);
          all_types.push_back(k.type);
          argsql += ", " + k.sql;
        }
        AggregateFunction ordered;
        ordered.name = agg->name;
        ordered.resolve = agg->resolve;
        const AggregateFunction* base_agg = agg;
        const std::size_t nvalues = final_types.size();
        ordered.make = [base_agg, nvalues, keys](const std::vector<SqlType>& t) -> std::unique_ptr<Accumulator> {
          std::vector<SqlType> value_types(t.begin(), t.begin() + std::ptrdiff_t(nvalues));
          return std::make_unique<OrderedAccumulator>(base_agg->make(value_types), value_types, nvalues, keys);
        };
        const AggregateFunction* def = own(std::move(ordered));
        if (f->agg_distinct) return Error("DISTINCT with ORDER BY inside an aggregate is not supported");
        out.sql = use_aggregate(def, all_types, result) + "(" + argsql + ")";
      } else {
        out.sql = use_aggregate(agg, final_types, result) + "(" + (f->agg_distinct ? "DISTINCT " : "") + argsql + ")";
      }
      out.type = result;
      out.sys_name = sys_name();
      if (agg->naming == ColumnNaming::System && session_.system_naming) out.name = out.sys_name;
    }
    if (f->agg_filter) {
      ExprCtx fctx = ctx;
      fctx.allow_aggregates = false;
      fctx.clause = "FILTER";
      OV_ASSIGN_OR_RETURN(Bound cond, bind_bool(f->agg_filter, fctx, "FILTER"));
      out.sql += " FILTER (WHERE " + cond.sql + ")";
    }
    if (is_window) {
      if (agg->sqlite_name.empty()) return Error(name + " cannot be used as a window function");
      OV_ASSIGN_OR_RETURN(std::string over, bind_window(f->over, ctx));
      out.sql += " OVER " + over;
      out.has_window = true;
      for (const auto& a : args) merge_flags(out, a);
      return out;
    }
    out.has_agg = true;
    return out;
  }

  const ScalarFunction* fn = cat.scalar(name);
  if (!fn) return no_such_function(name, types);
  if (is_window) return Error("OVER specified, but " + name + " is not a window function nor an aggregate function");
  OV_ASSIGN_OR_RETURN(SqlType result, fn->resolve(types));
  OV_TRY(apply_types(types));
  out.type = result;
  if (name == "zscore") {
    // Standardised over every row the query feeds it: a window over the
    // whole input, so a value's result does not depend on how rows arrive.
    if (!ctx.allow_windows || ctx.in_aggregate || (ctx.clause != "SELECT" && ctx.clause != "ORDER BY"))
      return Error("zscore is only allowed in the select list or ORDER BY");
    const SqlType f64 = SqlType::of(K::Float);
    Bound x;
    x.type = f64;
    x.sql = call(helper("zscore_input"), args, f64);
    const SqlType stats_type = SqlType::list(f64);
    const std::string stats =
        use_aggregate(helper_functions().aggregate("zscore_stats"), {f64}, stats_type) + "(" + x.sql + ") OVER ()";
    out.sql = use_scalar(helper("zscore_value"), {f64, stats_type}, f64) + "(" + x.sql + ", " + stats + ")";
    out.sys_name = sys_name();
    if (session_.system_naming) out.name = out.sys_name;
    for (const auto& a : args) merge_flags(out, a);
    out.has_window = true;
    return out;
  }
  out.sql = call(fn, args, result);
  out.sys_name = sys_name();
  if (fn->naming == ColumnNaming::System && session_.system_naming) out.name = out.sys_name;
  for (const auto& a : args) merge_flags(out, a);
  return out;
}

// ---- subqueries

Result<Bound> Translator::bind_sub_link(const PgQuery__SubLink* s, ExprCtx& ctx) {
  if (s->subselect->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return Error("unsupported subquery");
  OV_ASSIGN_OR_RETURN(BoundQuery q, bind_select(s->subselect->select_stmt, ctx.scope));
  Bound out;
  out.type = SqlType::of(K::Bool);
  out.name = "?column?";
  switch (s->sub_link_type) {
    case PG_QUERY__SUB_LINK_TYPE__EXISTS_SUBLINK:
      out.sql = "EXISTS (" + q.sql + ")";
      out.name = "exists";
      out.strength = 2;
      return out;
    case PG_QUERY__SUB_LINK_TYPE__EXPR_SUBLINK:
    case PG_QUERY__SUB_LINK_TYPE__ARRAY_SUBLINK: {
      if (q.cols.size() != 1) return Error("subquery must return only one column");
      const bool array = s->sub_link_type == PG_QUERY__SUB_LINK_TYPE__ARRAY_SUBLINK;
      SqlType t = q.cols[0].type;
      if (t.kind == K::Unknown) t = SqlType::of(K::Text);
      // A scalar subquery yields its one row, null without rows, and fails
      // when a second row comes.
      const char* helper_name = array ? "array_of_rows" : "single_row";
      SqlType result = array ? SqlType::list(t) : t;
      const AggregateFunction* agg = helper_functions().aggregate(helper_name);
      out.sql = "(SELECT " + use_aggregate(agg, {t}, result) + "(c0) FROM (" + q.sql + "))";
      out.type = result;
      if (array) {
        out.name = "array";
        out.strength = 2;
      } else {
        out.name = q.cols[0].name;
        out.strength = q.cols[0].name == "?column?" ? 0 : 2;
      }
      return out;
    }
    case PG_QUERY__SUB_LINK_TYPE__ANY_SUBLINK:
    case PG_QUERY__SUB_LINK_TYPE__ALL_SUBLINK: {
      std::string op = s->n_oper_name ? str_of(s->oper_name[s->n_oper_name - 1]) : "=";
      const bool any = s->sub_link_type == PG_QUERY__SUB_LINK_TYPE__ANY_SUBLINK;
      std::vector<const Node*> lhs;
      if (s->testexpr->node_case == PG_QUERY__NODE__NODE_ROW_EXPR)
        for (std::size_t i = 0; i < s->testexpr->row_expr->n_args; ++i) lhs.push_back(s->testexpr->row_expr->args[i]);
      else
        lhs.push_back(s->testexpr);
      if (lhs.size() != q.cols.size())
        return Error(lhs.size() < q.cols.size() ? "subquery has too many columns" : "subquery has too few columns");
      std::vector<Bound> left;
      for (const Node* n : lhs) {
        OV_ASSIGN_OR_RETURN(Bound b, bind_expr(n, ctx));
        left.push_back(std::move(b));
      }
      if (op == "=" && any) {
        // x IN (subquery): SQLite's IN has the same null semantics.
        std::string l = left.size() == 1 ? left[0].sql : "(";
        for (std::size_t i = 0; i < left.size(); ++i) {
          Bound col;
          col.type = q.cols[i].type;
          col.sql = "c" + std::to_string(i);
          OV_ASSIGN_OR_RETURN(auto ops, comparison_operands("=", left[i], col));
          if (left.size() > 1) l += (i ? ", " : "") + ops.first.sql;
          else l = ops.first.sql;
          merge_flags(out, left[i]);
        }
        if (left.size() > 1) l += ")";
        out.sql = "(" + l + " IN (" + q.sql + "))";
        return out;
      }
      if (left.size() != 1) return Error("row comparisons with ANY/ALL are only supported for =");
      const std::string alias = next_alias();
      Bound col;
      col.type = q.cols[0].type;
      col.sql = alias + ".c0";
      col.name = "c0";
      OV_ASSIGN_OR_RETURN(Bound cmp, binary_op(op, left[0], col));
      if (cmp.type.kind != K::Bool) return Error("op ANY/ALL (array) requires operator to yield boolean");
      const std::string from = " FROM (" + q.sql + ") AS " + alias + " WHERE ";
      const std::string some_true = "EXISTS (SELECT 1" + from + cmp.sql + ")";
      const std::string some_false = "EXISTS (SELECT 1" + from + "NOT " + cmp.sql + ")";
      const std::string some_null = "EXISTS (SELECT 1" + from + cmp.sql + " IS NULL)";
      out.sql = any ? "CASE WHEN " + some_true + " THEN 1 WHEN " + some_null + " THEN NULL ELSE 0 END"
                    : "CASE WHEN " + some_false + " THEN 0 WHEN " + some_null + " THEN NULL ELSE 1 END";
      merge_flags(out, left[0]);
      return out;
    }
    default: return Error("unsupported subquery form");
  }
}

}  // namespace ov::query::sql
