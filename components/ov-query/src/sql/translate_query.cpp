// Queries: SELECT, VALUES, set operations, WITH, FROM items and joins,
// grouping, ordering and limits; the statement entry.
#include <algorithm>
#include <charconv>

#include "ov/util/log.hpp"
#include "ov/util/text.hpp"
#include "sql/catalog_tables.hpp"
#include "sql/translate.hpp"

namespace ov::query::sql {

namespace {

using K = TypeKind;
using Form = BoundQuery::Form;

std::string str_of(const Node* n) {
  return n && n->node_case == PG_QUERY__NODE__NODE_STRING && n->string ? n->string->sval : "";
}

std::string out_cols(std::size_t n, std::string_view prefix = "") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::string(prefix) + "c" + std::to_string(i);
  return s;
}

bool is_star(const Node* n) {
  if (!n || n->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return false;
  const auto* c = n->column_ref;
  return c->n_fields > 0 && c->fields[c->n_fields - 1]->node_case == PG_QUERY__NODE__NODE_A_STAR;
}

std::optional<std::int64_t> int_const(const Node* n) {
  if (n && n->node_case == PG_QUERY__NODE__NODE_A_CONST && !n->a_const->isnull &&
      n->a_const->val_case == PG_QUERY__A__CONST__VAL_IVAL)
    return n->a_const->ival->ival;
  return std::nullopt;
}

std::optional<std::string> bare_name(const Node* n) {
  if (!n || n->node_case != PG_QUERY__NODE__NODE_COLUMN_REF || n->column_ref->n_fields != 1) return std::nullopt;
  const Node* f = n->column_ref->fields[0];
  if (f->node_case != PG_QUERY__NODE__NODE_STRING) return std::nullopt;
  return str_of(f);
}

// The command a non-query statement stands for, for the refusal.
std::string statement_kind(const Node* n) {
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_INSERT_STMT: return "INSERT";
    case PG_QUERY__NODE__NODE_UPDATE_STMT: return "UPDATE";
    case PG_QUERY__NODE__NODE_DELETE_STMT: return "DELETE";
    case PG_QUERY__NODE__NODE_MERGE_STMT: return "MERGE";
    case PG_QUERY__NODE__NODE_CREATE_STMT: return "CREATE TABLE";
    case PG_QUERY__NODE__NODE_DROP_STMT: return "DROP";
    case PG_QUERY__NODE__NODE_VIEW_STMT: return "CREATE VIEW";
    case PG_QUERY__NODE__NODE_TRANSACTION_STMT: return "a transaction statement";
    case PG_QUERY__NODE__NODE_VARIABLE_SET_STMT: return "SET";
    case PG_QUERY__NODE__NODE_COPY_STMT: return "COPY";
    case PG_QUERY__NODE__NODE_CALL_STMT: return "CALL";
    case PG_QUERY__NODE__NODE_CREATE_FUNCTION_STMT: return "CREATE FUNCTION";
    case PG_QUERY__NODE__NODE_INDEX_STMT: return "CREATE INDEX";
    case PG_QUERY__NODE__NODE_ALTER_TABLE_STMT: return "ALTER TABLE";
    case PG_QUERY__NODE__NODE_TRUNCATE_STMT: return "TRUNCATE";
    default: return "this statement";
  }
}

struct OrderTerm {
  std::string expr;                    // the expression's SQL
  std::optional<std::size_t> position;  // 1-based output position when it is an output column
  std::string suffix;                  // " ASC NULLS LAST", ...
};

std::string sort_suffix(const PgQuery__SortBy* sb) {
  const bool desc = sb->sortby_dir == PG_QUERY__SORT_BY_DIR__SORTBY_DESC;
  bool nulls_first = desc;  // PostgreSQL: nulls sort as if larger than any value
  if (sb->sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST) nulls_first = true;
  if (sb->sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST) nulls_first = false;
  return std::string(desc ? " DESC" : " ASC") + (nulls_first ? " NULLS FIRST" : " NULLS LAST");
}

}  // namespace

void Translator::mark_column(std::size_t relation, std::size_t column) { used_columns_[relation].insert(column); }

std::size_t Translator::relation_index(const std::shared_ptr<BatchTableProvider>& p) {
  auto it = relation_of_.find(p.get());
  if (it != relation_of_.end()) return it->second;
  const std::size_t idx = out_.relations.size();
  out_.relations.push_back({p, {}});
  used_columns_.emplace_back();
  relation_of_.emplace(p.get(), idx);
  return idx;
}

Result<std::shared_ptr<BatchTableProvider>> Translator::lookup_table(std::string_view schema, std::string_view name) {
  if (!session_.resolve_table) return std::shared_ptr<BatchTableProvider>();
  return session_.resolve_table(schema, name);
}

Translator::Translator(TranslateSession& session) : session_(session) {}

// ---- the statement

Result<CompiledStatement> Translator::translate(const Node* stmt) {
  switch (stmt->node_case) {
    case PG_QUERY__NODE__NODE_SELECT_STMT: {
      OV_ASSIGN_OR_RETURN(BoundQuery q, bind_select(stmt->select_stmt, nullptr));
      out_.sql = std::move(q.sql);
      for (auto& c : q.cols) {
        SqlType t = c.type.kind == K::Unknown ? SqlType::of(K::Text) : c.type;
        out_.output.push_back({c.name, t});
      }
      break;
    }
    case PG_QUERY__NODE__NODE_EXPLAIN_STMT: {
      const auto* e = stmt->explain_stmt;
      for (std::size_t i = 0; i < e->n_options; ++i) {
        const Node* o = e->options[i];
        if (o->node_case == PG_QUERY__NODE__NODE_DEF_ELEM && o->def_elem->defname &&
            std::string_view(o->def_elem->defname) == "analyze")
          return Error("EXPLAIN ANALYZE is not supported");
      }
      if (e->query->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
        return Error(statement_kind(e->query) + " is not supported: the SQL engine only runs queries");
      OV_ASSIGN_OR_RETURN(BoundQuery q, bind_select(e->query->select_stmt, nullptr));
      out_.sql = std::move(q.sql);
      out_.explain = true;
      out_.output.push_back({"QUERY PLAN", SqlType::of(K::Text)});
      break;
    }
    case PG_QUERY__NODE__NODE_VARIABLE_SHOW_STMT: {
      const std::string name = stmt->variable_show_stmt->name ? stmt->variable_show_stmt->name : "";
      const auto& settings = pg_settings_rows();
      if (name == "all") {
        std::string sql = "SELECT column1 AS c0, column2 AS c1, column3 AS c2 FROM (VALUES ";
        for (std::size_t i = 0; i < settings.size(); ++i) {
          BoundParam n, v, d;
          n.kind = v.kind = d.kind = BoundParam::Kind::Text;
          n.s = settings[i].name;
          v.s = settings[i].setting;
          sql += (i ? ", (" : "(") + param(n) + ", " + param(v) + ", " + param(d) + ")";
        }
        out_.sql = sql + ")";
        out_.output = {{"name", SqlType::of(K::Text)}, {"setting", SqlType::of(K::Text)},
                       {"description", SqlType::of(K::Text)}};
        break;
      }
      const PgSettingRow* hit = nullptr;
      for (const auto& s : settings)
        if (ov::util::ascii_lower(s.name) == ov::util::ascii_lower(name)) hit = &s;
      if (!hit) return Error("unrecognized configuration parameter \"" + name + "\"");
      BoundParam v;
      v.kind = BoundParam::Kind::Text;
      v.s = hit->setting;
      out_.sql = "SELECT " + param(v) + " AS c0";
      out_.output = {{hit->name, SqlType::of(K::Text)}};
      break;
    }
    default:
      return Error(statement_kind(stmt) + " is not supported: the SQL engine only runs queries");
  }
  for (std::size_t i = 0; i < out_.relations.size(); ++i)
    out_.relations[i].columns.assign(used_columns_[i].begin(), used_columns_[i].end());
  return std::move(out_);
}

// ---- SELECT

Result<BoundQuery> Translator::bind_select(const PgQuery__SelectStmt* s, Scope* outer) {
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& x) : d(x) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth_);
  if (depth_ > kMaxDepth) return Error("expression nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  std::string prefix;
  const bool has_with = s->with_clause != nullptr;
  if (has_with) {
    cte_frames_.emplace_back();
    auto w = bind_with(s->with_clause, outer);
    if (!w.ok()) {
      cte_frames_.pop_back();
      return w.error();
    }
    prefix = std::move(w).value();
  }
  Result<BoundQuery> q = Error("");
  if (s->op != PG_QUERY__SET_OPERATION__SETOP_NONE && s->op != PG_QUERY__SET_OPERATION__SET_OPERATION_UNDEFINED)
    q = bind_set_operation(s, outer);
  else if (s->n_values_lists > 0)
    q = bind_values(s, outer);
  else
    q = bind_simple_select(s, outer);
  if (has_with) cte_frames_.pop_back();
  if (!q.ok() || prefix.empty()) return q;
  q->sql = prefix + " " + q->sql;
  q->form = Form::Other;
  return q;
}

Result<std::string> Translator::bind_with(const PgQuery__WithClause* w, Scope* outer) {
  std::string defs;
  for (std::size_t i = 0; i < w->n_ctes; ++i) {
    const auto* c = w->ctes[i]->common_table_expr;
    const std::string name = c->ctename ? c->ctename : "";
    for (const auto& d : cte_frames_.back())
      if (d.name == name) return Error("WITH query name \"" + name + "\" specified more than once");
    if (!c->ctequery || c->ctequery->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
      return Error("data-modifying statements in WITH are not supported: the SQL engine only runs queries");
    const auto* q = c->ctequery->select_stmt;
    std::vector<std::string> aliases;
    for (std::size_t k = 0; k < c->n_aliascolnames; ++k) aliases.push_back(str_of(c->aliascolnames[k]));
    CteDef def;
    def.name = name;
    def.sql_name = "w" + std::to_string(next_cte());
    auto name_cols = [&](std::vector<OutCol>& cols) -> Status {
      if (aliases.size() > cols.size())
        return Error("WITH query \"" + name + "\" has " + std::to_string(cols.size()) + " columns available but " +
                     std::to_string(aliases.size()) + " columns specified");
      for (std::size_t k = 0; k < aliases.size(); ++k) cols[k].name = aliases[k];
      return {};
    };
    std::string body;
    const bool union_form = w->recursive && q->op == PG_QUERY__SET_OPERATION__SETOP_UNION && !q->n_sort_clause &&
                            !q->limit_count && !q->limit_offset && !q->with_clause;
    if (union_form) {
      // The non-recursive term fixes the column types; then the name is
      // visible to the recursive term.
      OV_ASSIGN_OR_RETURN(BoundQuery left, bind_select(q->larg, outer));
      def.cols = left.cols;
      for (auto& col : def.cols)
        if (col.type.kind == K::Unknown || col.type.kind == K::Null) col.type = SqlType::of(K::Text);
      OV_TRY(name_cols(def.cols));
      cte_frames_.back().push_back(def);
      std::vector<SqlType> types;
      for (const auto& col : def.cols) types.push_back(col.type);
      OV_ASSIGN_OR_RETURN(left, coerce_query(std::move(left), types));
      OV_ASSIGN_OR_RETURN(BoundQuery right, bind_select(q->rarg, outer));
      if (right.cols.size() != def.cols.size())
        return Error("each UNION query must have the same number of columns");
      OV_ASSIGN_OR_RETURN(right, coerce_query(std::move(right), types));
      auto arm = [](const BoundQuery& b) { return b.form == Form::Core ? b.sql : "SELECT * FROM (" + b.sql + ")"; };
      body = arm(left) + (q->all ? " UNION ALL " : " UNION ") + arm(right);
    } else {
      OV_ASSIGN_OR_RETURN(BoundQuery bq, bind_select(q, outer));
      def.cols = bq.cols;
      OV_TRY(name_cols(def.cols));
      body = std::move(bq.sql);
      cte_frames_.back().push_back(def);
    }
    defs += (defs.empty() ? "" : ", ") + def.sql_name + "(" + out_cols(def.cols.size()) + ") AS (" + body + ")";
  }
  return std::string(w->recursive ? "WITH RECURSIVE " : "WITH ") + defs;
}

Result<BoundQuery> Translator::coerce_query(BoundQuery q, const std::vector<SqlType>& to) {
  bool same = true;
  for (std::size_t i = 0; i < to.size(); ++i)
    if (!(q.cols[i].type == to[i])) same = false;
  if (same) return q;
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < to.size(); ++i) {
    Bound b;
    b.sql = "c" + std::to_string(i);
    b.type = q.cols[i].type.kind == K::Unknown ? SqlType::of(K::Text) : q.cols[i].type;
    auto c = coerce(b, to[i], false);
    if (!c.ok()) c = coerce(b, to[i], true);
    if (!c.ok()) return c.error();
    sql += (i ? ", " : "") + c->sql + " AS c" + std::to_string(i);
    q.cols[i].type = to[i];
  }
  q.sql = sql + " FROM (" + q.sql + ")";
  q.form = Form::Core;
  return q;
}

Result<BoundQuery> Translator::bind_set_operation(const PgQuery__SelectStmt* s, Scope* outer) {
  OV_ASSIGN_OR_RETURN(BoundQuery left, bind_select(s->larg, outer));
  OV_ASSIGN_OR_RETURN(BoundQuery right, bind_select(s->rarg, outer));
  const char* opname = s->op == PG_QUERY__SET_OPERATION__SETOP_UNION       ? "UNION"
                       : s->op == PG_QUERY__SET_OPERATION__SETOP_INTERSECT ? "INTERSECT"
                                                                           : "EXCEPT";
  if (left.cols.size() != right.cols.size())
    return Error(std::string("each ") + opname + " query must have the same number of columns");
  std::vector<SqlType> types;
  for (std::size_t i = 0; i < left.cols.size(); ++i) {
    Bound a, b;
    a.type = left.cols[i].type;
    b.type = right.cols[i].type;
    a.sql = b.sql = "c" + std::to_string(i);
    std::vector<Bound*> both = {&a, &b};
    OV_ASSIGN_OR_RETURN(SqlType t, unify(both, opname));
    types.push_back(t);
  }
  OV_ASSIGN_OR_RETURN(left, coerce_query(std::move(left), types));
  OV_ASSIGN_OR_RETURN(right, coerce_query(std::move(right), types));
  const std::string cols = out_cols(types.size());
  auto wrap = [](const BoundQuery& q) { return "SELECT * FROM (" + q.sql + ")"; };
  const std::string l = (left.form == Form::Core || left.form == Form::Compound) ? left.sql : wrap(left);
  const std::string r = right.form == Form::Core ? right.sql : wrap(right);
  BoundQuery out;
  out.cols = left.cols;
  for (std::size_t i = 0; i < types.size(); ++i) out.cols[i].type = types[i];
  if (s->all && s->op != PG_QUERY__SET_OPERATION__SETOP_UNION) {
    // INTERSECT ALL / EXCEPT ALL: number equal rows, then compare the
    // numbered rows as a set.
    const std::string numbered = ", row_number() OVER (PARTITION BY " + cols + ") AS rn FROM (";
    out.sql = "SELECT " + cols + " FROM (SELECT " + cols + numbered + left.sql + ") " + opname + " SELECT " + cols +
              numbered + right.sql + "))";
    out.form = Form::Core;
  } else {
    out.sql = l + " " + opname + (s->all ? " ALL " : " ") + r;
    out.form = Form::Compound;
  }
  return order_by_result_columns(std::move(out), s, outer, std::string("invalid ") + opname + " ORDER BY clause: only result column names can be used");
}

Result<BoundQuery> Translator::bind_values(const PgQuery__SelectStmt* s, Scope* outer) {
  Scope scope;
  scope.parent = outer;
  ExprCtx ctx;
  ctx.scope = &scope;
  ctx.clause = "VALUES";
  ctx.allow_aggregates = false;
  ctx.allow_windows = false;
  std::vector<std::vector<Bound>> rows;
  std::size_t ncols = 0;
  for (std::size_t r = 0; r < s->n_values_lists; ++r) {
    const auto* list = s->values_lists[r]->list;
    if (r == 0) ncols = list->n_items;
    else if (list->n_items != ncols) return Error("VALUES lists must all be the same length");
    std::vector<Bound> row;
    for (std::size_t c = 0; c < list->n_items; ++c) {
      OV_ASSIGN_OR_RETURN(Bound b, bind_expr(list->items[c], ctx));
      row.push_back(std::move(b));
    }
    rows.push_back(std::move(row));
  }
  BoundQuery out;
  for (std::size_t c = 0; c < ncols; ++c) {
    std::vector<Bound*> col;
    for (auto& row : rows) col.push_back(&row[c]);
    OV_ASSIGN_OR_RETURN(SqlType t, unify(col, "VALUES"));
    out.cols.push_back({"column" + std::to_string(c + 1), t});
  }
  std::string values;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    values += r ? ", (" : "(";
    for (std::size_t c = 0; c < ncols; ++c) values += (c ? ", " : "") + rows[r][c].sql;
    values += ")";
  }
  std::string sel;
  for (std::size_t c = 0; c < ncols; ++c) sel += (c ? ", " : "") + std::string("column") + std::to_string(c + 1) + " AS c" + std::to_string(c);
  out.sql = "SELECT " + sel + " FROM (VALUES " + values + ")";
  out.form = Form::Core;
  return order_by_result_columns(std::move(out), s, outer, "ORDER BY of VALUES can only name result columns");
}

Result<BoundQuery> Translator::bind_simple_select(const PgQuery__SelectStmt* s, Scope* outer) {
  if (s->into_clause) return Error("SELECT ... INTO is not supported: the SQL engine only runs queries");
  if (s->n_locking_clause) return Error("SELECT ... FOR UPDATE/SHARE is not supported: the SQL engine only runs queries");
  if (s->limit_option == PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_WITH_TIES) return Error("FETCH ... WITH TIES is not supported");
  Scope scope;
  scope.parent = outer;
  std::string from;
  for (std::size_t i = 0; i < s->n_from_clause; ++i) {
    OV_ASSIGN_OR_RETURN(std::string f, bind_from_item(s->from_clause[i], scope));
    from += (i ? ", " : "") + f;
  }
  std::map<std::string, const PgQuery__WindowDef*> windows;
  for (std::size_t i = 0; i < s->n_window_clause; ++i) {
    const auto* w = s->window_clause[i]->window_def;
    if (w->name && *w->name) {
      if (windows.count(w->name)) return Error("window \"" + std::string(w->name) + "\" is already defined");
      windows[w->name] = w;
    }
  }
  ExprCtx base;
  base.scope = &scope;
  base.windows = &windows;

  std::string where;
  if (s->where_clause) {
    ExprCtx c = base;
    c.clause = "WHERE";
    c.allow_aggregates = false;
    c.allow_windows = false;
    OV_ASSIGN_OR_RETURN(Bound w, bind_bool(s->where_clause, c, "WHERE"));
    where = w.sql;
  }

  // GROUP BY: input columns first, then output column names and positions.
  std::vector<std::string> group_items;
  std::set<std::string> group_sqls;
  for (std::size_t i = 0; i < s->n_group_clause; ++i) {
    const Node* g = s->group_clause[i];
    if (g->node_case == PG_QUERY__NODE__NODE_GROUPING_SET) {
      if (g->grouping_set->kind == PG_QUERY__GROUPING_SET_KIND__GROUPING_SET_EMPTY) continue;
      return Error("GROUPING SETS, ROLLUP and CUBE are not supported");
    }
    const Node* target = g;
    if (auto k = int_const(g)) {
      if (*k < 1 || std::size_t(*k) > s->n_target_list)
        return Error("GROUP BY position " + std::to_string(*k) + " is not in select list");
      target = s->target_list[*k - 1]->res_target->val;
    } else if (auto nm = bare_name(g)) {
      bool input = false;
      for (const auto& item : scope.items)
        for (const auto& col : item.cols)
          if (col.name == *nm && !col.hidden) input = true;
      if (!input)
        for (std::size_t t = 0; t < s->n_target_list; ++t) {
          const auto* rt = s->target_list[t]->res_target;
          if (rt->name && *rt->name && *nm == rt->name) {
            target = rt->val;
            break;
          }
        }
    }
    ExprCtx c = base;
    c.clause = "GROUP BY";
    c.allow_aggregates = false;
    c.allow_windows = false;
    OV_ASSIGN_OR_RETURN(Bound b, bind_expr(target, c));
    group_sqls.insert(b.sql);
    group_items.push_back(b.sql);
  }

  // Targets.
  ExprCtx tctx = base;
  tctx.clause = "SELECT";
  tctx.group_sqls = &group_sqls;
  std::vector<Bound> targets;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < s->n_target_list; ++i) {
    const auto* rt = s->target_list[i]->res_target;
    if (is_star(rt->val)) {
      const auto* cr = rt->val->column_ref;
      std::string qual = cr->n_fields >= 2 ? str_of(cr->fields[cr->n_fields - 2]) : "";
      bool found = qual.empty();
      if (scope.items.empty()) return Error("SELECT * with no tables specified is not valid");
      for (const auto& item : scope.items) {
        if (!qual.empty() && item.alias != qual) continue;
        found = true;
        for (const auto& col : item.cols) {
          if (qual.empty() && col.hidden) continue;
          if (col.relation) mark_column(*col.relation, col.position);
          Bound b;
          b.sql = col.sql();
          b.type = col.type;
          b.name = col.name;
          b.strength = 2;
          if (!group_sqls.count(b.sql)) b.ungrouped = col.name;
          targets.push_back(b);
          names.push_back(col.name);
        }
      }
      if (!found) return Error("missing FROM-clause entry for table \"" + qual + "\"");
      continue;
    }
    OV_ASSIGN_OR_RETURN(Bound b, bind_expr(rt->val, tctx));
    names.push_back(rt->name && *rt->name ? std::string(rt->name) : (b.strength > 0 ? b.name : "?column?"));
    targets.push_back(std::move(b));
  }

  std::string having;
  std::optional<Bound> having_bound;
  if (s->having_clause) {
    ExprCtx c = tctx;
    c.clause = "HAVING";
    c.allow_windows = false;
    OV_ASSIGN_OR_RETURN(Bound h, bind_bool(s->having_clause, c, "HAVING"));
    having = h.sql;
    having_bound = std::move(h);
  }

  // ORDER BY terms (bound now, so that their aggregates count).
  const bool distinct = s->n_distinct_clause > 0;
  const bool distinct_on =
      distinct && !(s->n_distinct_clause == 1 && (!s->distinct_clause[0] ||
                                                   s->distinct_clause[0]->node_case == PG_QUERY__NODE__NODE__NOT_SET));
  std::vector<OrderTerm> order;
  std::vector<Bound> order_bounds;
  for (std::size_t i = 0; i < s->n_sort_clause; ++i) {
    const auto* sb = s->sort_clause[i]->sort_by;
    if (sb->sortby_dir == PG_QUERY__SORT_BY_DIR__SORTBY_USING) return Error("ORDER BY ... USING is not supported");
    OrderTerm t;
    t.suffix = sort_suffix(sb);
    if (auto k = int_const(sb->node)) {
      if (*k < 1 || std::size_t(*k) > targets.size())
        return Error("ORDER BY position " + std::to_string(*k) + " is not in select list");
      t.position = std::size_t(*k);
      t.expr = targets[*k - 1].sql;
    } else if (auto nm = bare_name(sb->node); nm && std::count(names.begin(), names.end(), *nm) > 0) {
      std::optional<std::size_t> pos;
      for (std::size_t c = 0; c < names.size(); ++c)
        if (names[c] == *nm) {
          if (pos && targets[*pos].sql != targets[c].sql) return Error("ORDER BY \"" + *nm + "\" is ambiguous");
          if (!pos) pos = c;
        }
      t.position = *pos + 1;
      t.expr = targets[*pos].sql;
    } else {
      ExprCtx c = tctx;
      c.clause = "ORDER BY";
      OV_ASSIGN_OR_RETURN(Bound b, bind_expr(sb->node, c));
      if (b.type.kind == K::Unknown) {
        OV_ASSIGN_OR_RETURN(b, coerce(std::move(b), SqlType::of(K::Text), false));
      }
      t.expr = b.sql;
      for (std::size_t c2 = 0; c2 < targets.size(); ++c2)
        if (targets[c2].sql == b.sql) {
          t.position = c2 + 1;
          break;
        }
      if (distinct && !distinct_on && !t.position)
        return Error("for SELECT DISTINCT, ORDER BY expressions must appear in select list");
      order_bounds.push_back(std::move(b));
    }
    order.push_back(std::move(t));
  }

  // Grouping: every column outside an aggregate must be grouped.
  bool grouped = !group_items.empty() || having_bound.has_value();
  for (const auto& t : targets) grouped = grouped || t.has_agg;
  for (const auto& b : order_bounds) grouped = grouped || b.has_agg;
  if (grouped) {
    auto check = [](const Bound& b) -> Status {
      if (b.ungrouped)
        return Error("column \"" + *b.ungrouped + "\" must appear in the GROUP BY clause or be used in an aggregate function");
      return {};
    };
    for (const auto& t : targets) OV_TRY(check(t));
    if (having_bound) OV_TRY(check(*having_bound));
    for (const auto& b : order_bounds) OV_TRY(check(b));
  }

  BoundQuery out;
  std::string select;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    select += (i ? ", " : "") + targets[i].sql + " AS c" + std::to_string(i);
    out.cols.push_back({names[i], targets[i].type});
  }
  if (targets.empty()) select = "NULL AS c_";
  std::string body = select;
  if (!from.empty()) body += " FROM " + from;
  if (!where.empty()) body += " WHERE " + where;
  if (!group_items.empty()) {
    body += " GROUP BY ";
    for (std::size_t i = 0; i < group_items.size(); ++i) body += (i ? ", " : "") + group_items[i];
  }
  if (!having.empty()) body += " HAVING " + having;

  OV_ASSIGN_OR_RETURN(std::string limits, limit_clause(s, outer));

  if (distinct_on) {
    // One row per DISTINCT ON key: the first in ORDER BY order.
    std::string keys;
    for (std::size_t i = 0; i < s->n_distinct_clause; ++i) {
      const Node* d = s->distinct_clause[i];
      const Node* target = d;
      if (auto k = int_const(d)) {
        if (*k < 1 || std::size_t(*k) > s->n_target_list)
          return Error("SELECT DISTINCT ON position " + std::to_string(*k) + " is not in select list");
        target = s->target_list[*k - 1]->res_target->val;
      }
      ExprCtx c = tctx;
      c.clause = "DISTINCT ON";
      OV_ASSIGN_OR_RETURN(Bound b, bind_expr(target, c));
      keys += (i ? ", " : "") + b.sql;
    }
    std::string window_order, extra, outer_order;
    for (std::size_t i = 0; i < order.size(); ++i) {
      window_order += (i ? ", " : "") + order[i].expr + order[i].suffix;
      extra += ", " + order[i].expr + " AS o" + std::to_string(i);
      outer_order += (i ? ", " : "") + std::string("o") + std::to_string(i) + order[i].suffix;
    }
    std::string inner = "SELECT " + select + extra + ", row_number() OVER (PARTITION BY " + keys +
                        (window_order.empty() ? "" : " ORDER BY " + window_order) + ") AS rn" +
                        body.substr(select.size());
    out.sql = "SELECT " + out_cols(targets.size()) + " FROM (" + inner + ") WHERE rn = 1" +
              (outer_order.empty() ? "" : " ORDER BY " + outer_order) + limits;
    out.form = Form::Other;
    return out;
  }

  out.sql = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + body;
  if (!order.empty()) {
    out.sql += " ORDER BY ";
    for (std::size_t i = 0; i < order.size(); ++i)
      out.sql += (i ? ", " : "") + (order[i].position ? std::to_string(*order[i].position) : order[i].expr) + order[i].suffix;
  }
  out.sql += limits;
  out.form = order.empty() && limits.empty() ? Form::Core : Form::Other;
  return out;
}

Result<std::string> Translator::limit_clause(const PgQuery__SelectStmt* s, Scope* outer) {
  Scope empty;
  empty.parent = outer;
  std::string out;
  for (int which = 0; which < 2; ++which) {
    const Node* n = which == 0 ? s->limit_count : s->limit_offset;
    if (!n) continue;
    if (which == 0 && n->node_case == PG_QUERY__NODE__NODE_A_CONST && n->a_const->isnull) continue;  // LIMIT ALL
    ExprCtx c;
    c.scope = &empty;
    c.clause = which == 0 ? "LIMIT" : "OFFSET";
    c.no_columns = true;
    c.allow_aggregates = false;
    c.allow_windows = false;
    OV_ASSIGN_OR_RETURN(Bound b, bind_expr(n, c));
    OV_ASSIGN_OR_RETURN(b, coerce(std::move(b), SqlType::of(K::Int), true));
    const std::string checked = call(helper(which == 0 ? "limit_count" : "limit_offset"), {b}, b.type);
    if (which == 0) out = " LIMIT " + checked;
    else out += (out.empty() ? " LIMIT -1" : "") + std::string(" OFFSET ") + checked;
  }
  return out;
}

Result<BoundQuery> Translator::order_by_result_columns(BoundQuery q, const PgQuery__SelectStmt* s, Scope* outer,
                                                       const std::string& refusal) {
  if (!s->n_sort_clause && !s->limit_count && !s->limit_offset) return q;
  std::string order;
  for (std::size_t i = 0; i < s->n_sort_clause; ++i) {
    const auto* sb = s->sort_clause[i]->sort_by;
    std::optional<std::size_t> pos;
    if (auto k = int_const(sb->node)) {
      if (*k < 1 || std::size_t(*k) > q.cols.size())
        return Error("ORDER BY position " + std::to_string(*k) + " is not in select list");
      pos = std::size_t(*k);
    } else if (auto nm = bare_name(sb->node)) {
      for (std::size_t c = 0; c < q.cols.size() && !pos; ++c)
        if (q.cols[c].name == *nm) pos = c + 1;
    }
    if (!pos) return Error(refusal);
    order += (i ? ", " : "") + std::string("c") + std::to_string(*pos - 1) + sort_suffix(sb);
  }
  OV_ASSIGN_OR_RETURN(std::string limits, limit_clause(s, outer));
  q.sql = "SELECT " + out_cols(q.cols.size()) + " FROM (" + q.sql + ")" + (order.empty() ? "" : " ORDER BY " + order) +
          limits;
  q.form = Form::Other;
  return q;
}

// ---- FROM

Status Translator::apply_alias(RangeItem& item, const PgQuery__Alias* alias, const std::string& default_name,
                               const Scope& scope) {
  item.alias = alias && alias->aliasname ? alias->aliasname : default_name;
  if (!item.alias.empty())
    for (const auto& other : scope.items)
      if (other.alias == item.alias) return Error("table name \"" + item.alias + "\" specified more than once");
  if (!alias) return {};
  if (alias->n_colnames > item.cols.size())
    return Error("table \"" + item.alias + "\" has " + std::to_string(item.cols.size()) + " columns available but " +
                 std::to_string(alias->n_colnames) + " columns specified");
  for (std::size_t i = 0; i < alias->n_colnames; ++i) item.cols[i].name = str_of(alias->colnames[i]);
  return {};
}

Result<std::string> Translator::bind_from_item(const Node* n, Scope& scope) {
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_RANGE_VAR: return bind_range_var(n->range_var, scope);
    case PG_QUERY__NODE__NODE_JOIN_EXPR: return bind_join(n->join_expr, scope);
    case PG_QUERY__NODE__NODE_RANGE_SUBSELECT: {
      const auto* rs = n->range_subselect;
      if (rs->lateral) return Error("LATERAL is not supported");
      if (rs->subquery->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return Error("unsupported subquery in FROM");
      OV_ASSIGN_OR_RETURN(BoundQuery q, bind_select(rs->subquery->select_stmt, scope.parent));
      const std::string alias = next_alias();
      RangeItem item;
      for (std::size_t i = 0; i < q.cols.size(); ++i) {
        ScopeColumn c;
        c.name = q.cols[i].name;
        c.type = q.cols[i].type;
        c.qualifier = alias;
        c.column = "c" + std::to_string(i);
        item.cols.push_back(std::move(c));
      }
      OV_TRY(apply_alias(item, rs->alias, "", scope));
      scope.items.push_back(std::move(item));
      return "(" + q.sql + ") AS " + alias;
    }
    case PG_QUERY__NODE__NODE_RANGE_FUNCTION: return bind_range_function(n->range_function, scope);
    default: return Error("unsupported FROM item");
  }
}

Result<BoundQuery> Translator::view_query(std::size_t index) {
  const auto& [name, text] = session_.views[index];
  if (auto it = view_cache_.find(name); it != view_cache_.end()) {
    if (!it->second) return Error("relation \"" + name + "\" does not exist");
    return *it->second;
  }
  if (std::find(views_in_progress_.begin(), views_in_progress_.end(), name) != views_in_progress_.end())
    return Error("relation \"" + name + "\" does not exist");
  views_in_progress_.push_back(name);
  // A view sees the tables and the views before it, never the statement's
  // own WITH names.
  auto saved_frames = std::move(cte_frames_);
  cte_frames_.clear();
  const std::size_t saved_limit = view_limit_;
  view_limit_ = index;
  const FunctionCatalog* saved_functions = session_.functions;
  if (session_.view_functions) session_.functions = session_.view_functions;
  const bool saved_binding = session_.binding_view;
  session_.binding_view = true;
  Result<BoundQuery> r = [&]() -> Result<BoundQuery> {
    OV_ASSIGN_OR_RETURN(ParsedStatements parsed, parse_statements(text));
    if (parsed.size() != 1 || parsed.statement(0)->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
      return Error("view is not one SELECT");
    return bind_select(parsed.statement(0)->select_stmt, nullptr);
  }();
  view_limit_ = saved_limit;
  session_.functions = saved_functions;
  session_.binding_view = saved_binding;
  cte_frames_ = std::move(saved_frames);
  views_in_progress_.pop_back();
  if (!r.ok()) {
    ov::log::debug("ov_query::sql", "skipping view `{}`: SELECT failed to plan: {}", name, r.message());
    view_cache_[name] = std::nullopt;
    return Error("relation \"" + name + "\" does not exist");
  }
  view_cache_[name] = *r;
  return r;
}

Result<std::string> Translator::bind_view(const std::string& name, const PgQuery__Alias* alias, Scope& scope,
                                           bool& found) {
  found = false;
  const std::size_t limit = std::min(view_limit_, session_.views.size());
  for (std::size_t i = 0; i < limit; ++i) {
    if (session_.views[i].first != name) continue;
    found = true;
    OV_ASSIGN_OR_RETURN(BoundQuery q, view_query(i));
    const std::string t = next_alias();
    RangeItem item;
    for (std::size_t c = 0; c < q.cols.size(); ++c) {
      ScopeColumn col;
      col.name = q.cols[c].name;
      col.type = q.cols[c].type.kind == K::Unknown ? SqlType::of(K::Text) : q.cols[c].type;
      col.qualifier = t;
      col.column = "c" + std::to_string(c);
      item.cols.push_back(std::move(col));
    }
    OV_TRY(apply_alias(item, alias, name, scope));
    scope.items.push_back(std::move(item));
    return "(" + q.sql + ") AS " + t;
  }
  return std::string();
}

Result<std::string> Translator::bind_range_var(const PgQuery__RangeVar* rv, Scope& scope) {
  const std::string schema = rv->schemaname ? rv->schemaname : "";
  const std::string name = rv->relname ? rv->relname : "";
  if (rv->catalogname && *rv->catalogname && std::string_view(rv->catalogname) != "orvane")
    return Error("cross-database references are not implemented: " + std::string(rv->catalogname) + "." + schema +
                 "." + name);
  if (schema.empty()) {
    for (auto f = cte_frames_.rbegin(); f != cte_frames_.rend(); ++f)
      for (const auto& def : *f) {
        if (def.name != name) continue;
        const std::string t = next_alias();
        RangeItem item;
        for (std::size_t c = 0; c < def.cols.size(); ++c) {
          ScopeColumn col;
          col.name = def.cols[c].name;
          col.type = def.cols[c].type.kind == K::Unknown ? SqlType::of(K::Text) : def.cols[c].type;
          col.qualifier = t;
          col.column = "c" + std::to_string(c);
          item.cols.push_back(std::move(col));
        }
        OV_TRY(apply_alias(item, rv->alias, name, scope));
        scope.items.push_back(std::move(item));
        return def.sql_name + " AS " + t;
      }
  }
  OV_ASSIGN_OR_RETURN(auto provider, lookup_table(schema, name));
  if (!provider && (schema.empty() || schema == "public")) {
    bool found = false;
    OV_ASSIGN_OR_RETURN(std::string sql, bind_view(name, rv->alias, scope, found));
    if (found) return sql;
  }
  if (!provider)
    return Error("relation \"" + (schema.empty() ? name : schema + "." + name) + "\" does not exist");
  return bind_provider(provider, rv->alias, name, scope);
}

Result<std::string> Translator::bind_provider(const std::shared_ptr<BatchTableProvider>& provider,
                                              const PgQuery__Alias* alias, const std::string& default_name,
                                              Scope& scope) {
  const std::size_t rel = relation_index(provider);
  const std::string t = next_alias();
  RangeItem item;
  const Schema& sch = provider->schema();
  for (std::size_t c = 0; c < sch.fields.size(); ++c) {
    ScopeColumn col;
    col.name = sch.fields[c].name;
    col.type = sql_type_of(sch.fields[c].type);
    col.qualifier = t;
    col.column = "c" + std::to_string(c);
    col.relation = rel;
    col.position = c;
    item.cols.push_back(std::move(col));
  }
  OV_TRY(apply_alias(item, alias, default_name, scope));
  scope.items.push_back(std::move(item));
  return "r" + std::to_string(rel) + " AS " + t;
}

namespace {

// A table function's argument as written: literals (a negated number too)
// keep their value.
TableArg table_arg_of(const Node* n) {
  TableArg a;
  bool negate = false;
  if (n->node_case == PG_QUERY__NODE__NODE_A_EXPR && n->a_expr->kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP &&
      !n->a_expr->lexpr && n->a_expr->rexpr && n->a_expr->n_name == 1 &&
      str_of(n->a_expr->name[0]) == "-" && n->a_expr->rexpr->node_case == PG_QUERY__NODE__NODE_A_CONST) {
    negate = true;
    n = n->a_expr->rexpr;
  }
  if (n->node_case != PG_QUERY__NODE__NODE_A_CONST) return a;
  const auto* c = n->a_const;
  if (c->isnull) {
    if (!negate) a.kind = TableArg::Kind::Null;
    return a;
  }
  switch (c->val_case) {
    case PG_QUERY__A__CONST__VAL_IVAL:
      a.kind = TableArg::Kind::Int;
      a.i = negate ? -std::int64_t(c->ival->ival) : c->ival->ival;
      break;
    case PG_QUERY__A__CONST__VAL_FVAL: {
      // Integers past 32 bits come as "float" text; keep them exact.
      const std::string text = c->fval->fval;
      const bool integral = text.find_first_not_of("0123456789") == std::string::npos;
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
      if (integral && ec == std::errc() && p == text.data() + text.size()) {
        if (!negate) {
          a.kind = u > std::uint64_t(INT64_MAX) ? TableArg::Kind::UInt : TableArg::Kind::Int;
          a.u = u;
          a.i = std::int64_t(u);
        } else if (u <= std::uint64_t(INT64_MAX) + 1) {
          a.kind = TableArg::Kind::Int;
          a.i = std::int64_t(0 - u);
        } else {
          a.kind = TableArg::Kind::Float;
          a.f = -double(u);
        }
      } else {
        a.kind = TableArg::Kind::Float;
        a.f = std::strtod(text.c_str(), nullptr) * (negate ? -1 : 1);
      }
      break;
    }
    case PG_QUERY__A__CONST__VAL_SVAL:
      if (negate) return a;
      a.kind = TableArg::Kind::Text;
      a.s = c->sval->sval;
      break;
    case PG_QUERY__A__CONST__VAL_BOOLVAL:
      if (negate) return a;
      a.kind = TableArg::Kind::Bool;
      a.b = c->boolval->boolval;
      break;
    default: break;
  }
  return a;
}

}  // namespace

Result<std::string> Translator::bind_range_function(const PgQuery__RangeFunction* rf, Scope& scope) {
  if (rf->lateral) return Error("LATERAL is not supported");
  if (rf->ordinality) return Error("WITH ORDINALITY is not supported");
  if (rf->is_rowsfrom || rf->n_functions != 1) return Error("ROWS FROM is not supported");
  const Node* item = rf->functions[0];
  if (item->node_case != PG_QUERY__NODE__NODE_LIST || item->list->n_items < 1 ||
      item->list->items[0]->node_case != PG_QUERY__NODE__NODE_FUNC_CALL)
    return Error("unsupported function in FROM");
  const PgQuery__FuncCall* f = item->list->items[0]->func_call;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < f->n_funcname; ++i) parts.push_back(str_of(f->funcname[i]));
  const std::string name = parts.empty() ? "" : parts.back();
  if (name == "cypher" && parts.size() == 1)
    return Error("cypher(): Cypher queries are not available in SQL on this server");
  const TableFunction* tf =
      parts.size() == 1 || (parts.size() == 2 && parts[0] == "public") ? session_.functions->table(name) : nullptr;
  std::vector<TableArg> args;
  std::vector<SqlType> types;
  ExprCtx ctx;
  ctx.scope = scope.parent;
  ctx.clause = "functions in FROM";
  ctx.allow_aggregates = false;
  ctx.allow_windows = false;
  for (std::size_t i = 0; i < f->n_args; ++i) {
    TableArg a = table_arg_of(f->args[i]);
    auto b = bind_expr(f->args[i], ctx);
    a.display = b.ok() ? b->sys_name : "?";
    types.push_back(b.ok() ? b->type : SqlType::of(TypeKind::Unknown));
    args.push_back(std::move(a));
  }
  if (!tf) return no_such_function(parts.size() == 2 ? parts[0] + "." + name : name, types);
  if (rf->coldeflist) return Error("a column definition list is only allowed for functions returning \"record\"");
  OV_ASSIGN_OR_RETURN(RecordBatch batch, tf->invoke(args, session_.table_ctx));
  auto provider = std::make_shared<BatchTableProvider>(std::move(batch), IndexSettings{}, false);
  return bind_provider(provider, rf->alias, name, scope);
}

Result<std::string> Translator::bind_join(const PgQuery__JoinExpr* j, Scope& scope) {
  const std::size_t begin = scope.items.size();
  OV_ASSIGN_OR_RETURN(std::string left, bind_from_item(j->larg, scope));
  const std::size_t mid = scope.items.size();
  OV_ASSIGN_OR_RETURN(std::string right, bind_from_item(j->rarg, scope));
  const std::size_t end = scope.items.size();
  std::string kw;
  switch (j->jointype) {
    case PG_QUERY__JOIN_TYPE__JOIN_INNER: kw = "JOIN"; break;
    case PG_QUERY__JOIN_TYPE__JOIN_LEFT: kw = "LEFT JOIN"; break;
    case PG_QUERY__JOIN_TYPE__JOIN_RIGHT: kw = "RIGHT JOIN"; break;
    case PG_QUERY__JOIN_TYPE__JOIN_FULL: kw = "FULL JOIN"; break;
    default: return Error("unsupported join type");
  }
  std::string cond;
  std::vector<std::string> using_names;
  if (j->is_natural) {
    for (std::size_t i = begin; i < mid; ++i)
      for (const auto& lc : scope.items[i].cols) {
        if (lc.hidden) continue;
        bool in_right = false;
        for (std::size_t k = mid; k < end; ++k)
          for (const auto& rc : scope.items[k].cols)
            if (!rc.hidden && rc.name == lc.name) in_right = true;
        if (in_right && std::find(using_names.begin(), using_names.end(), lc.name) == using_names.end())
          using_names.push_back(lc.name);
      }
  }
  for (std::size_t i = 0; i < j->n_using_clause; ++i) using_names.push_back(str_of(j->using_clause[i]));
  if (j->is_natural || j->n_using_clause) {
    RangeItem merged;
    merged.join_merge = true;
    for (const auto& name : using_names) {
      auto find = [&](std::size_t from, std::size_t to, const char* side) -> Result<ScopeColumn*> {
        ScopeColumn* hit = nullptr;
        for (std::size_t k = from; k < to; ++k)
          for (auto& c : scope.items[k].cols) {
            if (c.hidden || c.name != name) continue;
            if (hit)
              return Error("common column name \"" + name + "\" appears more than once in " + side + " table");
            hit = &c;
          }
        if (!hit)
          return Error("column \"" + name + "\" specified in USING clause does not exist in " + side + " table");
        return hit;
      };
      OV_ASSIGN_OR_RETURN(ScopeColumn * lc, find(begin, mid, "left"));
      OV_ASSIGN_OR_RETURN(ScopeColumn * rc, find(mid, end, "right"));
      if (lc->relation) mark_column(*lc->relation, lc->position);
      if (rc->relation) mark_column(*rc->relation, rc->position);
      Bound l, r;
      l.sql = lc->sql();
      l.type = lc->type;
      r.sql = rc->sql();
      r.type = rc->type;
      OV_ASSIGN_OR_RETURN(auto ops, comparison_operands("=", l, r));
      cond += (cond.empty() ? "" : " AND ") + std::string("(") + ops.first.sql + " = " + ops.second.sql + ")";
      Bound ml = l, mr = r;
      std::vector<Bound*> both = {&ml, &mr};
      OV_ASSIGN_OR_RETURN(SqlType t, unify(both, "JOIN/USING"));
      ScopeColumn m;
      m.name = name;
      m.type = t;
      m.sql_override = j->jointype == PG_QUERY__JOIN_TYPE__JOIN_FULL    ? "coalesce(" + ml.sql + ", " + mr.sql + ")"
                       : j->jointype == PG_QUERY__JOIN_TYPE__JOIN_RIGHT ? mr.sql
                                                                        : ml.sql;
      merged.cols.push_back(std::move(m));
      lc->hidden = true;
      rc->hidden = true;
    }
    if (j->join_using_alias) {
      RangeItem named = merged;
      named.alias = j->join_using_alias->aliasname ? j->join_using_alias->aliasname : "";
      for (auto& c : named.cols) c.hidden = true;
      scope.items.push_back(std::move(named));
    }
    scope.items.insert(scope.items.begin() + std::ptrdiff_t(begin), std::move(merged));
    if (cond.empty()) cond = "1";
  } else if (j->quals) {
    ExprCtx c;
    c.scope = &scope;
    c.clause = "JOIN conditions";
    c.allow_aggregates = false;
    c.allow_windows = false;
    OV_ASSIGN_OR_RETURN(Bound q, bind_bool(j->quals, c, "JOIN/ON"));
    cond = q.sql;
  }
  std::string sql = "(" + left + " " + kw + " " + right + (cond.empty() ? "" : " ON " + cond) + ")";
  if (j->alias) {
    // An aliased join hides the names inside it behind its own.
    RangeItem whole;
    const std::size_t stop = scope.items.size();
    for (std::size_t k = begin; k < stop; ++k)
      for (const auto& c : scope.items[k].cols)
        if (!c.hidden) whole.cols.push_back(c);
    scope.items.erase(scope.items.begin() + std::ptrdiff_t(begin), scope.items.end());
    OV_TRY(apply_alias(whole, j->alias, "", scope));
    scope.items.push_back(std::move(whole));
  }
  return sql;
}

}  // namespace ov::query::sql
