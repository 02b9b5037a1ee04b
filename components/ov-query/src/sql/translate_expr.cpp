// Expressions: binding, typing and writing them as SQLite text.
#include <charconv>
#include <functional>
#include <cmath>
#include <cstdlib>

#include "ov/util/text.hpp"
#include "sql/datetime.hpp"
#include "sql/text_forms.hpp"
#include "sql/translate.hpp"
#include "sql/value_forms.hpp"

namespace ov::query::sql {

namespace {

using K = TypeKind;

std::string str_of(const Node* n) {
  return n && n->node_case == PG_QUERY__NODE__NODE_STRING && n->string ? n->string->sval : "";
}

struct DepthGuard {
  int& d;
  explicit DepthGuard(int& depth) : d(depth) { ++d; }
  ~DepthGuard() { --d; }
};

Error depth_error() { return Error("expression nesting exceeds " + std::to_string(kMaxDepth) + " levels"); }

std::string quote_sys(std::string_view s) {
  std::string out = "Utf8(\"";
  out += s;
  return out + "\")";
}

bool comparable(const SqlType& a, const SqlType& b) {
  if (a.is_numeric() && b.is_numeric()) return true;
  if (a.is_textual() && b.is_textual()) return true;
  auto temporal = [](const SqlType& t) { return t.kind == K::Timestamp || t.kind == K::Date; };
  if (temporal(a) && temporal(b)) return true;
  return a == b;
}

}  // namespace

// ---- parameters and literals

std::string Translator::param(BoundParam p) {
  for (const auto& [v, idx] : params_)
    if (v == p) return "?" + std::to_string(idx);
  const int idx = int(params_.size()) + 1;
  params_.emplace_back(p, idx);
  out_.params.push_back(std::move(p));
  return "?" + std::to_string(idx);
}

Bound Translator::literal(BoundParam p, SqlType type, std::string sys_name) {
  Bound b;
  b.type = std::move(type);
  b.constant = p;
  b.sql = p.kind == BoundParam::Kind::Null ? "NULL" : param(std::move(p));
  b.name = "?column?";
  b.sys_name = std::move(sys_name);
  return b;
}

namespace {

BoundParam int_param(std::int64_t v) {
  BoundParam p;
  p.kind = BoundParam::Kind::Int;
  p.i = v;
  return p;
}
BoundParam float_param(double v) {
  BoundParam p;
  p.kind = BoundParam::Kind::Float;
  p.f = v;
  return p;
}
BoundParam text_param(std::string v) {
  BoundParam p;
  p.kind = BoundParam::Kind::Text;
  p.s = std::move(v);
  return p;
}
BoundParam blob_param(std::string v) {
  BoundParam p;
  p.kind = BoundParam::Kind::Blob;
  p.s = std::move(v);
  return p;
}

std::string float_sys(double v) { return "Float64(" + pg_float_text(v) + ")"; }

// An untyped literal's text read as a value of `to`, or the input error.
Result<std::pair<BoundParam, std::string>> parse_literal_as(const std::string& text, const SqlType& to);

Result<std::string> pg_array_literal_blob(const std::string& text, const SqlType& elem) {
  // {a,b,"c d",NULL} (one dimension), or [1, 2] for vectors.
  std::string_view s = ov::util::trim_ascii_ws(text);
  const bool bracket = !s.empty() && s.front() == '[';
  if (s.size() < 2 || !((s.front() == '{' && s.back() == '}') || (bracket && s.back() == ']')))
    return Error("malformed array literal: \"" + text + "\"");
  s = s.substr(1, s.size() - 2);
  ArrayBuilder b(columnar_type(SqlType::list(elem)));
  b.begin_list();
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  };
  skip();
  while (i < s.size()) {
    std::string item;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item += s[i++];
      }
      if (i >= s.size()) return Error("malformed array literal: \"" + text + "\"");
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') item += s[i++];
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    }
    if (!quoted && ov::util::ascii_lower(item) == "null") {
      b.item().append_null();
    } else {
      auto v = parse_literal_as(item, elem);
      if (!v.ok()) return v.error();
      const BoundParam& p = v->first;
      switch (p.kind) {
        case BoundParam::Kind::Int:
          if (elem.kind == K::Bool) b.item().append_bool(p.i != 0);
          else b.item().append_int(p.i);
          break;
        case BoundParam::Kind::Float: b.item().append_float(p.f); break;
        case BoundParam::Kind::Text: case BoundParam::Kind::Blob:
          if (elem.kind == K::Interval) {
            auto iv = decode_interval(p.s);
            if (iv) b.item().append_interval({iv->months, iv->days, iv->micros * 1000});
            else b.item().append_null();
          } else {
            b.item().append_bytes(p.s);
          }
          break;
        case BoundParam::Kind::Null: b.item().append_null(); break;
      }
    }
    skip();
    if (i < s.size()) {
      if (s[i] != ',') return Error("malformed array literal: \"" + text + "\"");
      ++i;
      skip();
    }
  }
  b.end_list();
  OV_ASSIGN_OR_RETURN(auto arr, b.finish());
  return encode_list_row(*arr, 0);
}

Result<std::pair<BoundParam, std::string>> parse_literal_as(const std::string& text, const SqlType& to) {
  switch (to.kind) {
    case K::Null: case K::Unknown: case K::Text: return std::make_pair(text_param(text), quote_sys(text));
    case K::Int: {
      OV_ASSIGN_OR_RETURN(auto v, parse_pg_int(text));
      return std::make_pair(int_param(v), "Int64(" + std::to_string(v) + ")");
    }
    case K::Float: case K::Real: {
      OV_ASSIGN_OR_RETURN(auto v, parse_pg_float(text));
      if (to.kind == K::Real) v = double(float(v));
      return std::make_pair(float_param(v), float_sys(v));
    }
    case K::Bool: {
      OV_ASSIGN_OR_RETURN(auto v, parse_pg_bool(text));
      return std::make_pair(int_param(v ? 1 : 0), std::string(v ? "Boolean(true)" : "Boolean(false)"));
    }
    case K::Bytes: {
      OV_ASSIGN_OR_RETURN(auto v, parse_pg_bytea(text));
      return std::make_pair(blob_param(std::move(v)), quote_sys(text));
    }
    case K::Timestamp: {
      OV_ASSIGN_OR_RETURN(auto v, dt::parse_timestamp(text));
      return std::make_pair(int_param(v), quote_sys(text));
    }
    case K::Date: {
      OV_ASSIGN_OR_RETURN(auto v, dt::parse_date(text));
      return std::make_pair(int_param(v), quote_sys(text));
    }
    case K::Interval: {
      OV_ASSIGN_OR_RETURN(auto v, dt::parse_interval(text));
      return std::make_pair(blob_param(encode_interval(v)), quote_sys(text));
    }
    case K::List: {
      OV_ASSIGN_OR_RETURN(auto blob, pg_array_literal_blob(text, to.element()));
      return std::make_pair(blob_param(std::move(blob)), quote_sys(text));
    }
  }
  return Error("cannot read a literal of type " + pg_type_name(to));
}

bool implicit_ok(const SqlType& from, const SqlType& to) {
  if (from == to || from.kind == K::Null || from.kind == K::Unknown) return true;
  if (from.kind == K::Int && (to.kind == K::Float || to.kind == K::Real)) return true;
  if (from.kind == K::Real && to.kind == K::Float) return true;
  if (from.kind == K::Date && to.kind == K::Timestamp) return true;
  if (from.kind == K::Text && to.kind == K::Unknown) return true;
  return false;
}

bool explicit_ok(const SqlType& from, const SqlType& to) {
  if (implicit_ok(from, to)) return true;
  if (to.kind == K::Text) return true;  // everything has a text form
  switch (from.kind) {
    case K::Text: return to.kind != K::Null;
    case K::Int: return to.kind == K::Bool || to.kind == K::Float;
    case K::Float: case K::Real: return to.kind == K::Int || to.kind == K::Float;
    case K::Bool: return to.kind == K::Int;
    case K::Timestamp: return to.kind == K::Date;
    case K::List: return to.kind == K::List;
    default: return false;
  }
}

}  // namespace

Result<Bound> Translator::coerce(Bound e, const SqlType& to, bool explicit_cast) {
  if (e.type == to) return e;
  if (e.type.kind == K::Null) {
    e.type = to;
    return e;
  }
  if (e.type.kind == K::Unknown && e.literal) {
    OV_ASSIGN_OR_RETURN(auto parsed, parse_literal_as(*e.literal, to));
    Bound b = literal(parsed.first, to, parsed.second);
    b.name = e.name;
    b.strength = e.strength;
    if (to.kind != K::Text && to.kind != K::Unknown) b.literal.reset();
    else b.literal = e.literal;
    return b;
  }
  if (!(explicit_cast ? explicit_ok(e.type, to) : implicit_ok(e.type, to)))
    return Error("cannot cast type " + pg_type_name(e.type) + " to " + pg_type_name(to));
  Bound b = e;
  b.type = to;
  b.literal.reset();
  b.constant.reset();
  if (e.type.kind == K::Unknown || (e.type.kind == K::Text && to.kind == K::Unknown)) return b;
  if ((e.type.kind == K::Int || e.type.kind == K::Real) && to.kind == K::Float) {
    if (e.constant && e.constant->kind == BoundParam::Kind::Int) {
      Bound f = literal(float_param(double(e.constant->i)), to, float_sys(double(e.constant->i)));
      f.name = e.name;
      f.strength = e.strength;
      return f;
    }
    b.sql = "CAST(" + e.sql + " AS REAL)";
    return b;
  }
  if (e.type.kind == K::Date && to.kind == K::Timestamp) {
    b.sql = "(" + e.sql + " * 86400000000)";
    return b;
  }
  if (e.type.kind == K::Int && to.kind == K::Bool) {
    b.sql = "(" + e.sql + " <> 0)";
    return b;
  }
  if (e.type.kind == K::Bool && to.kind == K::Int) return b;
  if (e.type.kind == K::Int && to.kind == K::Text) {
    b.sql = "CAST(" + e.sql + " AS TEXT)";
    return b;
  }
  if (e.type.kind == K::Bool && to.kind == K::Text) {
    b.sql = "CASE WHEN " + e.sql + " THEN 'true' WHEN NOT " + e.sql + " THEN 'false' END";
    return b;
  }
  b.sql = call(helper("cast"), {e}, to);
  return b;
}

Result<SqlType> Translator::unify(const std::vector<Bound*>& items, std::string_view context) {
  std::optional<SqlType> t;
  bool any_unknown = false;
  for (Bound* b : items) {
    const SqlType& bt = b->type;
    if (bt.kind == K::Null) continue;
    if (bt.kind == K::Unknown) {
      any_unknown = true;
      continue;
    }
    SqlType cur = bt.kind == K::Real ? SqlType::of(K::Float) : bt;
    if (!t) {
      t = cur;
      continue;
    }
    if (*t == cur) continue;
    if (t->is_numeric() && cur.is_numeric()) {
      t = SqlType::of(K::Float);
      continue;
    }
    auto temporal = [](const SqlType& x) { return x.kind == K::Timestamp || x.kind == K::Date; };
    if (temporal(*t) && temporal(cur)) {
      t = SqlType::of(K::Timestamp);
      continue;
    }
    return Error(std::string(context) + " types " + pg_type_name(*t) + " and " + pg_type_name(cur) +
                 " cannot be matched");
  }
  SqlType result = t ? *t : SqlType::of(any_unknown || !items.empty() ? K::Text : K::Null);
  for (Bound* b : items) {
    auto c = coerce(*b, result, false);
    if (!c.ok() && b->type.kind == K::Unknown) return c.error();
    if (!c.ok())
      return Error(std::string(context) + " types " + pg_type_name(result) + " and " + pg_type_name(b->type) +
                   " cannot be matched");
    *b = std::move(c).value();
  }
  return result;
}

// ---- helpers and call sites

const ScalarFunction* Translator::helper(std::string_view name) const {
  const auto* f = helper_functions().scalar(name);
  if (!f) throw std::logic_error("missing helper " + std::string(name));
  return f;
}

namespace {

// Call sites share a registration only when their types agree; a bare NULL
// and an untyped literal share PostgreSQL's name but not their values.
std::string site_type_key(const SqlType& t) { return t.kind == K::Null ? "null" : pg_type_name(t); }

}  // namespace

std::string Translator::use_scalar(const ScalarFunction* f, const std::vector<SqlType>& args, const SqlType& result) {
  std::string key = "s:" + std::to_string(reinterpret_cast<std::uintptr_t>(f)) + ":" + pg_type_name(result);
  for (const auto& a : args) key += "," + site_type_key(a);
  auto it = function_names_.find(key);
  if (it != function_names_.end()) return it->second;
  std::string name = "ov_f" + std::to_string(out_.functions.size());
  out_.functions.push_back({name, f, nullptr, args, result});
  function_names_.emplace(key, name);
  return name;
}

std::string Translator::use_aggregate(const AggregateFunction* f, const std::vector<SqlType>& args,
                                      const SqlType& result) {
  std::string key = "a:" + std::to_string(reinterpret_cast<std::uintptr_t>(f)) + ":" + pg_type_name(result);
  for (const auto& a : args) key += "," + site_type_key(a);
  auto it = function_names_.find(key);
  if (it != function_names_.end()) return it->second;
  std::string name = "ov_f" + std::to_string(out_.functions.size());
  out_.functions.push_back({name, nullptr, f, args, result});
  function_names_.emplace(key, name);
  return name;
}

std::string Translator::call(const ScalarFunction* f, const std::vector<Bound>& args, const SqlType& result) {
  std::vector<SqlType> types;
  std::vector<std::string> sqls;
  for (const auto& a : args) {
    types.push_back(a.type);
    sqls.push_back(a.sql);
  }
  if (f->inline_sql) return f->inline_sql(sqls, types);
  std::string s = use_scalar(f, types, result) + "(";
  for (std::size_t i = 0; i < sqls.size(); ++i) s += (i ? ", " : "") + sqls[i];
  return s + ")";
}

const AggregateFunction* Translator::own(AggregateFunction f) {
  auto p = std::make_shared<const AggregateFunction>(std::move(f));
  out_.owned.push_back(p);
  return p.get();
}

const ScalarFunction* Translator::own(ScalarFunction f) {
  auto p = std::make_shared<const ScalarFunction>(std::move(f));
  out_.owned.push_back(p);
  return p.get();
}

// ---- the expression switch

Result<Bound> Translator::bind_bool(const Node* n, ExprCtx& ctx, std::string_view clause) {
  OV_ASSIGN_OR_RETURN(Bound b, bind_expr(n, ctx));
  if (b.type.kind == K::Bool) return b;
  if (b.type.kind == K::Null || b.type.kind == K::Unknown) return coerce(std::move(b), SqlType::of(K::Bool), false);
  return Error("argument of " + std::string(clause) + " must be type boolean, not type " + pg_type_name(b.type));
}

namespace {

void merge_flags(Bound& into, const Bound& from) {
  into.has_agg = into.has_agg || from.has_agg;
  into.has_window = into.has_window || from.has_window;
  if (!into.ungrouped && from.ungrouped) into.ungrouped = from.ungrouped;
}

}  // namespace

Result<Bound> Translator::bind_expr(const Node* n, ExprCtx& ctx) {
  DepthGuard guard(depth_);
  if (depth_ > kMaxDepth) return depth_error();
  if (!n) return Error("missing expression");
  OV_ASSIGN_OR_RETURN(Bound b, bind_expr_node(n, ctx));
  // An expression that is itself grouped may use any column inside it.
  if (b.ungrouped && ctx.group_sqls && ctx.group_sqls->count(b.sql)) b.ungrouped.reset();
  return b;
}

Result<Bound> Translator::bind_expr_node(const Node* n, ExprCtx& ctx) {
  Result<Bound> r = Error("");
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_A_CONST: {
      const auto* c = n->a_const;
      if (c->isnull) {
        Bound b;
        b.sql = "NULL";
        b.type = SqlType::of(K::Null);
        b.name = "?column?";
        b.sys_name = "NULL";
        BoundParam np;
        b.constant = np;
        return b;
      }
      switch (c->val_case) {
        case PG_QUERY__A__CONST__VAL_IVAL:
          return literal(int_param(c->ival->ival), SqlType::of(K::Int), "Int64(" + std::to_string(c->ival->ival) + ")");
        case PG_QUERY__A__CONST__VAL_FVAL: {
          std::string_view t = c->fval->fval;
          std::int64_t iv = 0;
          auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), iv);
          if (ec == std::errc() && p == t.data() + t.size())
            return literal(int_param(iv), SqlType::of(K::Int), "Int64(" + std::to_string(iv) + ")");
          const double d = std::strtod(std::string(t).c_str(), nullptr);
          return literal(float_param(d), SqlType::of(K::Float), float_sys(d));
        }
        case PG_QUERY__A__CONST__VAL_BOOLVAL: {
          const bool v = c->boolval->boolval;
          return literal(int_param(v ? 1 : 0), SqlType::of(K::Bool), v ? "Boolean(true)" : "Boolean(false)");
        }
        case PG_QUERY__A__CONST__VAL_SVAL: {
          Bound b = literal(text_param(c->sval->sval), SqlType::of(K::Unknown), quote_sys(c->sval->sval));
          b.literal = c->sval->sval;
          return b;
        }
        default: return Error("bit-string constants are not supported");
      }
    }
    case PG_QUERY__NODE__NODE_COLUMN_REF: return bind_column_ref(n->column_ref, ctx);
    case PG_QUERY__NODE__NODE_PARAM_REF: {
      const int k = n->param_ref->number;
      if (k < 1 || std::size_t(k) > session_.params.size())
        return Error("there is no parameter $" + std::to_string(k));
      const ParamValue& pv = session_.params[std::size_t(k - 1)];
      Bound b = literal(pv.value, pv.type, "$" + std::to_string(k));
      if (pv.type.kind == K::Unknown) b.literal = pv.value.s;
      return b;
    }
    case PG_QUERY__NODE__NODE_A_EXPR: return bind_a_expr(n->a_expr, ctx);
    case PG_QUERY__NODE__NODE_BOOL_EXPR: {
      const auto* be = n->bool_expr;
      const char* clause = be->boolop == PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR  ? "AND"
                           : be->boolop == PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR ? "OR"
                                                                             : "NOT";
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      std::string sep = be->boolop == PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR ? " AND " : " OR ";
      if (be->boolop == PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR) {
        OV_ASSIGN_OR_RETURN(Bound a, bind_bool(be->args[0], ctx, clause));
        out.sql = "(NOT " + a.sql + ")";
        out.sys_name = "NOT " + a.sys_name;
        merge_flags(out, a);
        return out;
      }
      std::vector<std::string> parts;
      for (std::size_t i = 0; i < be->n_args; ++i) {
        OV_ASSIGN_OR_RETURN(Bound a, bind_bool(be->args[i], ctx, clause));
        parts.push_back(std::move(a.sql));
        out.sys_name += (i ? sep : "") + a.sys_name;
        merge_flags(out, a);
      }
      // Balanced, so that a long chain stays shallow for SQLite's parser.
      std::function<std::string(std::size_t, std::size_t)> tree = [&](std::size_t lo, std::size_t hi) {
        if (hi - lo == 1) return parts[lo];
        const std::size_t mid = lo + (hi - lo) / 2;
        return "(" + tree(lo, mid) + sep + tree(mid, hi) + ")";
      };
      out.sql = tree(0, parts.size());
      return out;
    }
    case PG_QUERY__NODE__NODE_FUNC_CALL: return bind_func_call(n->func_call, ctx);
    case PG_QUERY__NODE__NODE_TYPE_CAST: return bind_type_cast(n->type_cast, ctx);
    case PG_QUERY__NODE__NODE_CASE_EXPR: return bind_case(n->case_expr, ctx);
    case PG_QUERY__NODE__NODE_COALESCE_EXPR: {
      const auto* ce = n->coalesce_expr;
      std::vector<Bound> args;
      for (std::size_t i = 0; i < ce->n_args; ++i) {
        OV_ASSIGN_OR_RETURN(Bound a, bind_expr(ce->args[i], ctx));
        args.push_back(std::move(a));
      }
      std::vector<Bound*> ptrs;
      for (auto& a : args) ptrs.push_back(&a);
      OV_ASSIGN_OR_RETURN(SqlType t, unify(ptrs, "COALESCE"));
      Bound out;
      out.type = t;
      out.name = "coalesce";
      out.strength = 2;
      out.sql = args.size() == 1 ? args[0].sql : "coalesce(";
      out.sys_name = "coalesce(";
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args.size() > 1) out.sql += (i ? ", " : "") + args[i].sql;
        out.sys_name += (i ? "," : "") + args[i].sys_name;
        merge_flags(out, args[i]);
      }
      if (args.size() > 1) out.sql += ")";
      out.sys_name += ")";
      return out;
    }
    case PG_QUERY__NODE__NODE_MIN_MAX_EXPR: {
      const auto* mm = n->min_max_expr;
      const char* name = mm->op == PG_QUERY__MIN_MAX_OP__IS_GREATEST ? "greatest" : "least";
      // GREATEST/LEAST are calls of the catalogue's functions of that name.
      PgQuery__FuncCall fc = PG_QUERY__FUNC_CALL__INIT;
      PgQuery__String s = PG_QUERY__STRING__INIT;
      s.sval = const_cast<char*>(name);
      PgQuery__Node sn = PG_QUERY__NODE__INIT;
      sn.node_case = PG_QUERY__NODE__NODE_STRING;
      sn.string = &s;
      PgQuery__Node* names[1] = {&sn};
      fc.n_funcname = 1;
      fc.funcname = names;
      fc.n_args = mm->n_args;
      fc.args = mm->args;
      return bind_func_call(&fc, ctx);
    }
    case PG_QUERY__NODE__NODE_NULL_TEST: {
      OV_ASSIGN_OR_RETURN(Bound a, bind_expr(n->null_test->arg, ctx));
      const bool is_null = n->null_test->nulltesttype == PG_QUERY__NULL_TEST_TYPE__IS_NULL;
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      out.sql = "(" + a.sql + (is_null ? " IS NULL)" : " IS NOT NULL)");
      out.sys_name = a.sys_name + (is_null ? " IS NULL" : " IS NOT NULL");
      merge_flags(out, a);
      return out;
    }
    case PG_QUERY__NODE__NODE_BOOLEAN_TEST: {
      OV_ASSIGN_OR_RETURN(Bound a, bind_bool(n->boolean_test->arg, ctx, "IS TRUE"));
      static const char* kTests[] = {"", " IS TRUE", " IS NOT TRUE", " IS FALSE", " IS NOT FALSE", " IS NULL",
                                     " IS NOT NULL"};
      const int t = int(n->boolean_test->booltesttype);
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      out.sql = "(" + a.sql + kTests[t >= 1 && t <= 6 ? t : 1] + ")";
      out.sys_name = a.sys_name + kTests[t >= 1 && t <= 6 ? t : 1];
      merge_flags(out, a);
      return out;
    }
    case PG_QUERY__NODE__NODE_SUB_LINK: return bind_sub_link(n->sub_link, ctx);
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR: {
      const auto* ae = n->a_array_expr;
      if (ae->n_elements == 0) return Error("cannot determine type of empty array");
      std::vector<Bound> elems;
      for (std::size_t i = 0; i < ae->n_elements; ++i) {
        OV_ASSIGN_OR_RETURN(Bound a, bind_expr(ae->elements[i], ctx));
        elems.push_back(std::move(a));
      }
      std::vector<Bound*> ptrs;
      for (auto& a : elems) ptrs.push_back(&a);
      OV_ASSIGN_OR_RETURN(SqlType t, unify(ptrs, "ARRAY"));
      Bound out;
      out.type = SqlType::list(t);
      out.name = "array";
      out.strength = 2;
      out.sql = call(helper("array"), elems, out.type);
      out.sys_name = "make_array(";
      for (std::size_t i = 0; i < elems.size(); ++i) {
        out.sys_name += (i ? "," : "") + elems[i].sys_name;
        merge_flags(out, elems[i]);
      }
      out.sys_name += ")";
      return out;
    }
    case PG_QUERY__NODE__NODE_A_INDIRECTION: {
      const auto* ind = n->a_indirection;
      OV_ASSIGN_OR_RETURN(Bound cur, bind_expr(ind->arg, ctx));
      for (std::size_t i = 0; i < ind->n_indirection; ++i) {
        const Node* step = ind->indirection[i];
        if (step->node_case != PG_QUERY__NODE__NODE_A_INDICES)
          return Error("column notation is not supported: " + pg_type_name(cur.type) + " is not a composite type");
        const auto* idx = step->a_indices;
        if (idx->is_slice) return Error("array slices are not supported");
        if (cur.type.kind != K::List)
          return Error("cannot subscript type " + pg_type_name(cur.type) + " because it does not support subscripting");
        OV_ASSIGN_OR_RETURN(Bound k, bind_expr(idx->uidx, ctx));
        OV_ASSIGN_OR_RETURN(k, coerce(std::move(k), SqlType::of(K::Int), false));
        SqlType elem = cur.type.element().kind == K::Real ? SqlType::of(K::Float) : cur.type.element();
        Bound out;
        out.type = elem;
        out.name = cur.name;
        out.strength = cur.strength;
        out.sql = call(helper("subscript"), {cur, k}, elem);
        out.sys_name = cur.sys_name + "[" + k.sys_name + "]";
        merge_flags(out, cur);
        merge_flags(out, k);
        cur = std::move(out);
      }
      return cur;
    }
    case PG_QUERY__NODE__NODE_SQLVALUE_FUNCTION: {
      const auto op = n->sqlvalue_function->op;
      Bound b;
      switch (op) {
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_DATE:
          b = literal(int_param(dt::floor_div(session_.now_micros, dt::kMicrosPerDay)), SqlType::of(K::Date),
                      "current_date()");
          b.name = "current_date";
          break;
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP_N:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIMESTAMP:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIMESTAMP_N: {
          const bool local = op == PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIMESTAMP ||
                             op == PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIMESTAMP_N;
          b = literal(int_param(session_.now_micros), SqlType::of(K::Timestamp), "now()");
          b.name = local ? "localtimestamp" : "current_timestamp";
          break;
        }
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_ROLE:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_USER:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_USER:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_SESSION_USER: {
          static const char* kNames[] = {"", "", "", "", "", "", "", "", "", "", "current_role", "current_user",
                                         "user", "session_user"};
          b = literal(text_param("doxal"), SqlType::of(K::Text), std::string(kNames[int(op)]) + "()");
          b.name = kNames[int(op)];
          break;
        }
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_CATALOG:
          b = literal(text_param("orvane"), SqlType::of(K::Text), "current_catalog()");
          b.name = "current_catalog";
          break;
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_SCHEMA:
          b = literal(text_param("public"), SqlType::of(K::Text), "current_schema()");
          b.name = "current_schema";
          break;
        default: return Error("time-of-day values are not supported");
      }
      b.strength = 2;
      return b;
    }
    case PG_QUERY__NODE__NODE_COLLATE_CLAUSE: return bind_expr(n->collate_clause->arg, ctx);
    case PG_QUERY__NODE__NODE_ROW_EXPR: return Error("row expressions are only supported in comparisons");
    case PG_QUERY__NODE__NODE_GROUPING_FUNC: return Error("GROUPING is not supported");
    default: return Error("unsupported expression");
  }
  return r;
}

// ---- column references

Result<Bound> Translator::bind_column_ref(const PgQuery__ColumnRef* c, ExprCtx& ctx) {
  if (ctx.no_columns)
    return Error("argument of " + ctx.clause + " must not contain variables");
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < c->n_fields; ++i) {
    if (c->fields[i]->node_case == PG_QUERY__NODE__NODE_A_STAR) return Error("* is not allowed here");
    parts.push_back(str_of(c->fields[i]));
  }
  if (parts.empty()) return Error("empty column reference");
  const std::string& colname = parts.back();
  std::string qualifier = parts.size() >= 2 ? parts[parts.size() - 2] : "";
  const std::string written = parts.size() >= 2 ? qualifier + "." + colname : colname;
  int level = 0;
  for (Scope* s = ctx.scope; s; s = s->parent, ++level) {
    const ScopeColumn* hit = nullptr;
    bool item_found = false;
    for (const auto& item : s->items) {
      if (!qualifier.empty()) {
        if (item.alias != qualifier) continue;
        item_found = true;
      }
      for (const auto& col : item.cols) {
        if (col.name != colname) continue;
        if (qualifier.empty() && col.hidden) continue;
        if (hit && qualifier.empty()) return Error("column reference \"" + colname + "\" is ambiguous");
        if (hit) return Error("column reference \"" + written + "\" is ambiguous");
        hit = &col;
      }
    }
    if (!qualifier.empty() && item_found && !hit)
      return Error("column " + written + " does not exist");
    if (!hit) continue;
    if (hit->relation) mark_column(*hit->relation, hit->position);
    Bound b;
    b.sql = hit->sql();
    b.type = hit->type;
    b.name = colname;
    b.strength = 2;
    b.sys_name = written;
    if (level == 0 && !ctx.in_aggregate && !(ctx.group_sqls && ctx.group_sqls->count(b.sql))) b.ungrouped = written;
    return b;
  }
  if (!qualifier.empty()) {
    bool exists = false;
    for (Scope* s = ctx.scope; s && !exists; s = s->parent)
      for (const auto& item : s->items)
        if (item.alias == qualifier) exists = true;
    if (!exists) return Error("missing FROM-clause entry for table \"" + qualifier + "\"");
  }
  return Error("column \"" + written + "\" does not exist");
}

// ---- operators

Status Translator::prepare_operands(const std::string& op, Bound& l, Bound& r) {
  // An untyped literal or NULL takes the type of the other side.
  if ((l.type.kind == K::Unknown || l.type.kind == K::Null) && r.type.kind != K::Unknown && r.type.kind != K::Null) {
    SqlType want = r.type;
    if (op == "||" && r.type.kind != K::List) want = SqlType::of(K::Text);
    if ((op == "+" || op == "-") && r.type.kind == K::Interval && l.type.kind == K::Unknown)
      want = SqlType::of(K::Timestamp);
    OV_ASSIGN_OR_RETURN(l, coerce(std::move(l), want, false));
  } else if ((r.type.kind == K::Unknown || r.type.kind == K::Null) && l.type.kind != K::Unknown &&
             l.type.kind != K::Null) {
    SqlType want = l.type;
    if (op == "||" && l.type.kind != K::List) want = SqlType::of(K::Text);
    if ((op == "+" || op == "-") && (l.type.kind == K::Timestamp || l.type.kind == K::Date) &&
        r.type.kind == K::Unknown)
      want = op == "-" && r.literal && !dt::parse_interval(*r.literal).ok() ? l.type : SqlType::of(K::Interval);
    if ((op == "*" || op == "/") && l.type.kind == K::Interval) want = SqlType::of(K::Float);
    OV_ASSIGN_OR_RETURN(r, coerce(std::move(r), want, false));
  } else if (l.type.is_textual() && r.type.is_textual()) {
    OV_ASSIGN_OR_RETURN(l, coerce(std::move(l), SqlType::of(K::Text), false));
    OV_ASSIGN_OR_RETURN(r, coerce(std::move(r), SqlType::of(K::Text), false));
  } else if (l.type.kind == K::Null && r.type.kind == K::Null) {
    l.type = r.type = SqlType::of(K::Text);
  }

  return {};
}

Result<std::pair<Bound, Bound>> Translator::comparison_operands(const std::string& op, Bound l, Bound r) {
  OV_TRY(prepare_operands(op, l, r));
  if (!comparable(l.type, r.type) || (l.type.kind == K::List && op != "=" && op != "<>" && op != "!="))
    return Error("operator does not exist: " + pg_type_name(l.type) + " " + op + " " + pg_type_name(r.type));
  if ((l.type.kind == K::Date) != (r.type.kind == K::Date) &&
      (l.type.kind == K::Timestamp || r.type.kind == K::Timestamp)) {
    OV_ASSIGN_OR_RETURN(l, coerce(std::move(l), SqlType::of(K::Timestamp), false));
    OV_ASSIGN_OR_RETURN(r, coerce(std::move(r), SqlType::of(K::Timestamp), false));
  }
  return std::make_pair(std::move(l), std::move(r));
}

Result<Bound> Translator::binary_op(const std::string& op, Bound l, Bound r) {
  auto fail = [&] {
    return Error("operator does not exist: " + pg_type_name(l.type) + " " + op + " " + pg_type_name(r.type));
  };
  OV_TRY(prepare_operands(op, l, r));
  Bound out;
  out.name = "?column?";
  out.sys_name = l.sys_name + " " + op + " " + r.sys_name;
  merge_flags(out, l);
  merge_flags(out, r);
  const SqlType& lt = l.type;
  const SqlType& rt = r.type;
  auto set = [&](std::string sql, SqlType t) -> Result<Bound> {
    out.sql = std::move(sql);
    out.type = std::move(t);
    return out;
  };
  auto helper_call = [&](std::string_view name, SqlType t) -> Result<Bound> {
    return set(call(helper(name), {l, r}, t), t);
  };

  if (op == "=" || op == "<>" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") {
    OV_ASSIGN_OR_RETURN(auto ops, comparison_operands(op, l, r));
    return set("(" + ops.first.sql + " " + (op == "!=" ? "<>" : op) + " " + ops.second.sql + ")", SqlType::of(K::Bool));
  }
  if (op == "||") {
    if (lt.kind == K::List || rt.kind == K::List) return fail();
    Bound ll = l, rr = r;
    if (!ll.type.is_textual()) {
      OV_ASSIGN_OR_RETURN(ll, coerce(l, SqlType::of(K::Text), true));
    }
    if (!rr.type.is_textual()) {
      OV_ASSIGN_OR_RETURN(rr, coerce(r, SqlType::of(K::Text), true));
    }
    return set("(" + ll.sql + " || " + rr.sql + ")", SqlType::of(K::Text));
  }
  const bool both_int = lt.kind == K::Int && rt.kind == K::Int;
  const bool numeric = lt.is_numeric() && rt.is_numeric();
  if (op == "+") {
    if (both_int) return helper_call("iadd", lt);
    if (numeric) return set("(" + l.sql + " + " + r.sql + ")", SqlType::of(K::Float));
    if (lt.kind == K::Timestamp && rt.kind == K::Interval) return helper_call("ts_add", lt);
    if (lt.kind == K::Interval && rt.kind == K::Timestamp) return set(call(helper("ts_add"), {r, l}, rt), rt);
    if (lt.kind == K::Date && rt.kind == K::Int) return helper_call("iadd", lt);
    if (lt.kind == K::Int && rt.kind == K::Date) return helper_call("iadd", rt);
    if (lt.kind == K::Date && rt.kind == K::Interval) {
      OV_ASSIGN_OR_RETURN(Bound ts, coerce(l, SqlType::of(K::Timestamp), false));
      return set(call(helper("ts_add"), {ts, r}, ts.type), ts.type);
    }
    if (lt.kind == K::Interval && rt.kind == K::Interval) return helper_call("iv_add", lt);
    return fail();
  }
  if (op == "-") {
    if (both_int) return helper_call("isub", lt);
    if (numeric) return set("(" + l.sql + " - " + r.sql + ")", SqlType::of(K::Float));
    if (lt.kind == K::Timestamp && rt.kind == K::Interval) return helper_call("ts_sub", lt);
    if (lt.kind == K::Timestamp && rt.kind == K::Timestamp) return helper_call("ts_diff", SqlType::of(K::Interval));
    if (lt.kind == K::Date && rt.kind == K::Date) return helper_call("isub", SqlType::of(K::Int));
    if (lt.kind == K::Date && rt.kind == K::Int) return helper_call("isub", lt);
    if (lt.kind == K::Date && rt.kind == K::Interval) {
      OV_ASSIGN_OR_RETURN(Bound ts, coerce(l, SqlType::of(K::Timestamp), false));
      return set(call(helper("ts_sub"), {ts, r}, ts.type), ts.type);
    }
    if (lt.kind == K::Interval && rt.kind == K::Interval) return helper_call("iv_sub", lt);
    return fail();
  }
  if (op == "*") {
    if (both_int) return helper_call("imul", lt);
    if (numeric) return set("(" + l.sql + " * " + r.sql + ")", SqlType::of(K::Float));
    if (lt.kind == K::Interval && rt.is_numeric()) return helper_call("iv_mul", lt);
    if (lt.is_numeric() && rt.kind == K::Interval) return set(call(helper("iv_mul"), {r, l}, rt), rt);
    return fail();
  }
  if (op == "/") {
    if (both_int) return helper_call("idiv", lt);
    if (numeric) return helper_call("fdiv", SqlType::of(K::Float));
    if (lt.kind == K::Interval && rt.is_numeric()) return helper_call("iv_div", lt);
    return fail();
  }
  if (op == "%") {
    if (both_int) return helper_call("imod", lt);
    return fail();
  }
  if (op == "^") {
    if (numeric) return set("pow(" + l.sql + ", " + r.sql + ")", SqlType::of(K::Float));
    return fail();
  }
  if (op == "~" || op == "~*" || op == "!~" || op == "!~*") {
    if (!lt.is_textual() || !rt.is_textual()) return fail();
    const bool icase = op.find('*') != std::string::npos;
    std::string sql = call(helper(icase ? "regex_imatch" : "regex_match"), {l, r}, SqlType::of(K::Bool));
    if (op[0] == '!') sql = "(NOT " + sql + ")";
    return set(sql, SqlType::of(K::Bool));
  }
  return fail();
}

namespace {

// The catalogue function an operator form stands for.
const char* operator_function(const std::string& op) {
  if (op == "<->") return "vector_l2";
  if (op == "<=>") return "vector_cosine";
  if (op == "<#>") return "vector_ip";
  if (op == "@@@") return "bm25_match";
  return nullptr;
}

std::string op_name(const PgQuery__AExpr* a) {
  return a->n_name ? str_of(a->name[a->n_name - 1]) : "";
}

Node* make_func_call_node(PgQuery__FuncCall& fc, PgQuery__String& s, PgQuery__Node& sn, PgQuery__Node*& name_slot,
                          const char* name, PgQuery__Node** args, std::size_t nargs) {
  s = PG_QUERY__STRING__INIT;
  s.sval = const_cast<char*>(name);
  sn = PG_QUERY__NODE__INIT;
  sn.node_case = PG_QUERY__NODE__NODE_STRING;
  sn.string = &s;
  name_slot = &sn;
  fc = PG_QUERY__FUNC_CALL__INIT;
  fc.n_funcname = 1;
  fc.funcname = &name_slot;
  fc.n_args = nargs;
  fc.args = args;
  return nullptr;
}

}  // namespace

Result<Bound> Translator::bind_a_expr(const PgQuery__AExpr* a, ExprCtx& ctx) {
  const std::string op = op_name(a);
  switch (a->kind) {
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP: {
      if (const char* fn = operator_function(op); fn && a->lexpr && a->rexpr) {
        PgQuery__FuncCall fc;
        PgQuery__String s;
        PgQuery__Node sn;
        PgQuery__Node* slot;
        PgQuery__Node* args[2] = {a->lexpr, a->rexpr};
        make_func_call_node(fc, s, sn, slot, fn, args, 2);
        return bind_func_call(&fc, ctx);
      }
      if (!a->lexpr) {
        OV_ASSIGN_OR_RETURN(Bound r, bind_expr(a->rexpr, ctx));
        if (op == "+") {
          if (!r.type.is_numeric() && r.type.kind != K::Interval) return Error("operator does not exist: + " + pg_type_name(r.type));
          return r;
        }
        if (op != "-") return Error("operator does not exist: " + op + " " + pg_type_name(r.type));
        if (r.type.kind == K::Unknown) {
          OV_ASSIGN_OR_RETURN(r, coerce(std::move(r), SqlType::of(K::Float), false));
        }
        Bound out;
        out.name = "?column?";
        out.sys_name = "(- " + r.sys_name + ")";
        merge_flags(out, r);
        out.type = r.type;
        if (r.type.kind == K::Int) out.sql = call(helper("ineg"), {r}, r.type);
        else if (r.type.kind == K::Float || r.type.kind == K::Real) out.sql = "(- " + r.sql + ")";
        else if (r.type.kind == K::Interval) out.sql = call(helper("iv_neg"), {r}, r.type);
        else if (r.type.kind == K::Null) out.sql = "NULL";
        else return Error("operator does not exist: - " + pg_type_name(r.type));
        return out;
      }
      if (a->lexpr->node_case == PG_QUERY__NODE__NODE_ROW_EXPR && a->rexpr->node_case == PG_QUERY__NODE__NODE_ROW_EXPR) {
        const auto* lr = a->lexpr->row_expr;
        const auto* rr = a->rexpr->row_expr;
        if (lr->n_args != rr->n_args) return Error("unequal number of entries in row expressions");
        Bound out;
        out.type = SqlType::of(K::Bool);
        out.name = "?column?";
        std::string ls = "(", rs = "(";
        for (std::size_t i = 0; i < lr->n_args; ++i) {
          OV_ASSIGN_OR_RETURN(Bound l, bind_expr(lr->args[i], ctx));
          OV_ASSIGN_OR_RETURN(Bound r, bind_expr(rr->args[i], ctx));
          OV_ASSIGN_OR_RETURN(auto ops, comparison_operands(op, std::move(l), std::move(r)));
          ls += (i ? ", " : "") + ops.first.sql;
          rs += (i ? ", " : "") + ops.second.sql;
          merge_flags(out, ops.first);
          merge_flags(out, ops.second);
        }
        out.sql = "(" + ls + ") " + (op == "!=" ? "<>" : op) + " " + rs + "))";
        if (op != "=" && op != "<>" && op != "!=" && op != "<" && op != "<=" && op != ">" && op != ">=")
          return Error("row comparison operator must yield type boolean");
        return out;
      }
      OV_ASSIGN_OR_RETURN(Bound l, bind_expr(a->lexpr, ctx));
      OV_ASSIGN_OR_RETURN(Bound r, bind_expr(a->rexpr, ctx));
      return binary_op(op, std::move(l), std::move(r));
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP_ANY:
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP_ALL: {
      const bool any = a->kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP_ANY;
      OV_ASSIGN_OR_RETURN(Bound l, bind_expr(a->lexpr, ctx));
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      if (a->rexpr->node_case == PG_QUERY__NODE__NODE_A_ARRAY_EXPR) {
        const auto* ae = a->rexpr->a_array_expr;
        if (ae->n_elements == 0) return Error("cannot determine type of empty array");
        out.sql = "(";
        for (std::size_t i = 0; i < ae->n_elements; ++i) {
          OV_ASSIGN_OR_RETURN(Bound e, bind_expr(ae->elements[i], ctx));
          OV_ASSIGN_OR_RETURN(Bound cmp, binary_op(op, l, std::move(e)));
          out.sql += (i ? (any ? " OR " : " AND ") : "") + cmp.sql;
          merge_flags(out, cmp);
        }
        out.sql += ")";
        return out;
      }
      OV_ASSIGN_OR_RETURN(Bound r, bind_expr(a->rexpr, ctx));
      if (r.type.kind == K::Unknown && r.literal) {
        SqlType elem = l.type.kind == K::Unknown || l.type.kind == K::Null ? SqlType::of(K::Text) : l.type;
        OV_ASSIGN_OR_RETURN(r, coerce(std::move(r), SqlType::list(elem), false));
      }
      if (r.type.kind != K::List) return Error("op ANY/ALL (array) requires array on right side");
      SqlType elem = r.type.element().kind == K::Real ? SqlType::of(K::Float) : r.type.element();
      if (l.type.kind == K::Unknown || l.type.kind == K::Null) {
        OV_ASSIGN_OR_RETURN(l, coerce(std::move(l), elem, false));
      }
      if (!comparable(l.type, elem))
        return Error("operator does not exist: " + pg_type_name(l.type) + " " + op + " " + pg_type_name(elem));
      static const std::map<std::string, std::string> kOps = {{"=", "eq"}, {"<>", "ne"}, {"!=", "ne"}, {"<", "lt"},
                                                              {"<=", "le"}, {">", "gt"}, {">=", "ge"}};
      auto it = kOps.find(op);
      if (it == kOps.end()) return Error("operator does not exist: " + pg_type_name(l.type) + " " + op + " " + pg_type_name(elem));
      out.sql = call(helper(std::string(any ? "any_" : "all_") + it->second), {l, r}, out.type);
      merge_flags(out, l);
      merge_flags(out, r);
      return out;
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_DISTINCT:
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_DISTINCT: {
      OV_ASSIGN_OR_RETURN(Bound l, bind_expr(a->lexpr, ctx));
      OV_ASSIGN_OR_RETURN(Bound r, bind_expr(a->rexpr, ctx));
      OV_ASSIGN_OR_RETURN(auto ops, comparison_operands("=", std::move(l), std::move(r)));
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      out.sql = "(" + ops.first.sql + (a->kind == PG_QUERY__A__EXPR__KIND__AEXPR_DISTINCT ? " IS NOT " : " IS ") +
                ops.second.sql + ")";
      merge_flags(out, ops.first);
      merge_flags(out, ops.second);
      return out;
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF: {
      OV_ASSIGN_OR_RETURN(Bound l, bind_expr(a->lexpr, ctx));
      OV_ASSIGN_OR_RETURN(Bound r, bind_expr(a->rexpr, ctx));
      std::vector<Bound*> both = {&l, &r};
      OV_ASSIGN_OR_RETURN(SqlType t, unify(both, "NULLIF"));
      Bound out;
      out.type = t;
      out.name = "nullif";
      out.strength = 2;
      out.sql = "nullif(" + l.sql + ", " + r.sql + ")";
      out.sys_name = "nullif(" + l.sys_name + "," + r.sys_name + ")";
      merge_flags(out, l);
      merge_flags(out, r);
      return out;
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_IN: {
      OV_ASSIGN_OR_RETURN(Bound l, bind_expr(a->lexpr, ctx));
      const auto* list = a->rexpr->list;
      std::vector<Bound> items;
      items.push_back(l);
      for (std::size_t i = 0; i < list->n_items; ++i) {
        OV_ASSIGN_OR_RETURN(Bound e, bind_expr(list->items[i], ctx));
        items.push_back(std::move(e));
      }
      std::vector<Bound*> ptrs;
      for (auto& e : items) ptrs.push_back(&e);
      auto t = unify(ptrs, "IN");
      if (!t.ok()) {
        for (std::size_t i = 1; i < items.size(); ++i)
          if (!comparable(l.type, items[i].type))
            return Error("operator does not exist: " + pg_type_name(l.type) + " = " + pg_type_name(items[i].type));
        return t.error();
      }
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      out.sql = "(" + items[0].sql + (op == "<>" ? " NOT IN (" : " IN (");
      for (std::size_t i = 1; i < items.size(); ++i) {
        out.sql += (i > 1 ? ", " : "") + items[i].sql;
        merge_flags(out, items[i]);
      }
      out.sql += "))";
      merge_flags(out, items[0]);
      return out;
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_LIKE:
    case PG_QUERY__A__EXPR__KIND__AEXPR_ILIKE: {
      OV_ASSIGN_OR_RETURN(Bound l, bind_expr(a->lexpr, ctx));
      std::vector<Bound> args;
      const Node* pat = a->rexpr;
      const Node* esc = nullptr;
      if (pat->node_case == PG_QUERY__NODE__NODE_FUNC_CALL && pat->func_call->n_funcname &&
          str_of(pat->func_call->funcname[pat->func_call->n_funcname - 1]) == "like_escape" &&
          pat->func_call->n_args == 2) {
        esc = pat->func_call->args[1];
        pat = pat->func_call->args[0];
      }
      OV_ASSIGN_OR_RETURN(Bound p, bind_expr(pat, ctx));
      if (!l.type.is_textual() && l.type.kind != K::Null)
        return Error("operator does not exist: " + pg_type_name(l.type) + " " + op + " " + pg_type_name(p.type));
      if (!p.type.is_textual() && p.type.kind != K::Null)
        return Error("operator does not exist: " + pg_type_name(l.type) + " " + op + " " + pg_type_name(p.type));
      OV_ASSIGN_OR_RETURN(l, coerce(std::move(l), SqlType::of(K::Text), false));
      OV_ASSIGN_OR_RETURN(p, coerce(std::move(p), SqlType::of(K::Text), false));
      args = {l, p};
      if (esc) {
        OV_ASSIGN_OR_RETURN(Bound e, bind_expr(esc, ctx));
        OV_ASSIGN_OR_RETURN(e, coerce(std::move(e), SqlType::of(K::Text), false));
        args.push_back(std::move(e));
      }
      const bool icase = a->kind == PG_QUERY__A__EXPR__KIND__AEXPR_ILIKE;
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      out.sql = call(helper(icase ? "ilike" : "like"), args, out.type);
      if (!op.empty() && op[0] == '!') out.sql = "(NOT " + out.sql + ")";
      out.sys_name = l.sys_name + (icase ? " ILIKE " : " LIKE ") + p.sys_name;
      for (const auto& x : args) merge_flags(out, x);
      return out;
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN:
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN:
    case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN_SYM:
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN_SYM: {
      OV_ASSIGN_OR_RETURN(Bound x, bind_expr(a->lexpr, ctx));
      const auto* list = a->rexpr->list;
      if (list->n_items != 2) return Error("BETWEEN needs two bounds");
      OV_ASSIGN_OR_RETURN(Bound lo, bind_expr(list->items[0], ctx));
      OV_ASSIGN_OR_RETURN(Bound hi, bind_expr(list->items[1], ctx));
      OV_ASSIGN_OR_RETURN(Bound c1, binary_op(">=", x, lo));
      OV_ASSIGN_OR_RETURN(Bound c2, binary_op("<=", x, hi));
      Bound out;
      out.type = SqlType::of(K::Bool);
      out.name = "?column?";
      merge_flags(out, c1);
      merge_flags(out, c2);
      std::string fwd = "(" + c1.sql + " AND " + c2.sql + ")";
      if (a->kind == PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN_SYM ||
          a->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN_SYM) {
        OV_ASSIGN_OR_RETURN(Bound c3, binary_op(">=", x, hi));
        OV_ASSIGN_OR_RETURN(Bound c4, binary_op("<=", x, lo));
        fwd = "(" + fwd + " OR (" + c3.sql + " AND " + c4.sql + "))";
      }
      const bool negate = a->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN ||
                          a->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN_SYM;
      out.sql = negate ? "(NOT " + fwd + ")" : fwd;
      return out;
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_SIMILAR: return Error("SIMILAR TO is not supported");
    default: return Error("unsupported operator expression");
  }
}

// ---- CASE

Result<Bound> Translator::bind_case(const PgQuery__CaseExpr* c, ExprCtx& ctx) {
  std::optional<Bound> arg;
  if (c->arg) {
    OV_ASSIGN_OR_RETURN(Bound a, bind_expr(c->arg, ctx));
    arg = std::move(a);
  }
  std::vector<Bound> conds, results;
  Bound out;
  out.name = "case";
  out.strength = 1;
  for (std::size_t i = 0; i < c->n_args; ++i) {
    const auto* w = c->args[i]->case_when;
    if (arg) {
      OV_ASSIGN_OR_RETURN(Bound v, bind_expr(w->expr, ctx));
      OV_ASSIGN_OR_RETURN(Bound cmp, binary_op("=", *arg, std::move(v)));
      conds.push_back(std::move(cmp));
    } else {
      OV_ASSIGN_OR_RETURN(Bound cond, bind_bool(w->expr, ctx, "CASE/WHEN"));
      conds.push_back(std::move(cond));
    }
    OV_ASSIGN_OR_RETURN(Bound r, bind_expr(w->result, ctx));
    results.push_back(std::move(r));
  }
  std::optional<Bound> def;
  if (c->defresult) {
    OV_ASSIGN_OR_RETURN(Bound d, bind_expr(c->defresult, ctx));
    if (d.strength >= 2) {
      out.name = d.name;
      out.strength = d.strength;
    }
    results.push_back(std::move(d));
    def = results.back();
  }
  std::vector<Bound*> ptrs;
  for (auto& r : results) ptrs.push_back(&r);
  OV_ASSIGN_OR_RETURN(out.type, unify(ptrs, "CASE"));
  out.sql = "CASE";
  for (std::size_t i = 0; i < conds.size(); ++i) {
    out.sql += " WHEN " + conds[i].sql + " THEN " + results[i].sql;
    merge_flags(out, conds[i]);
    merge_flags(out, results[i]);
  }
  if (def) {
    out.sql += " ELSE " + results.back().sql;
    merge_flags(out, results.back());
  }
  out.sql += " END";
  out.sys_name = "CASE";
  return out;
}

// ---- casts

namespace {

Result<SqlType> type_from_name(const PgQuery__TypeName* tn, std::string& last_name) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tn->n_names; ++i) names.push_back(str_of(tn->names[i]));
  if (names.empty()) return Error("missing type name");
  if (names.size() == 2 && names[0] != "pg_catalog" && names[0] != "public")
    return Error("type \"" + names[0] + "." + names[1] + "\" does not exist");
  last_name = names.back();
  const std::string& n = names.back();
  SqlType base;
  static const std::map<std::string, TypeKind> kTypes = {
      {"int2", K::Int}, {"int4", K::Int}, {"int8", K::Int}, {"int", K::Int}, {"integer", K::Int},
      {"smallint", K::Int}, {"bigint", K::Int}, {"oid", K::Int}, {"regproc", K::Int}, {"regtype", K::Int},
      {"float4", K::Float}, {"float8", K::Float}, {"real", K::Float}, {"float", K::Float},
      {"numeric", K::Float}, {"decimal", K::Float}, {"text", K::Text}, {"varchar", K::Text}, {"bpchar", K::Text},
      {"char", K::Text}, {"name", K::Text}, {"citext", K::Text}, {"json", K::Text}, {"jsonb", K::Text},
      {"uuid", K::Text}, {"bool", K::Bool}, {"boolean", K::Bool}, {"bytea", K::Bytes},
      {"timestamp", K::Timestamp}, {"timestamptz", K::Timestamp}, {"date", K::Date}, {"interval", K::Interval},
      {"regclass", K::Text}};
  if (n == "vector") {
    base = SqlType::list(SqlType::of(K::Real));
  } else {
    auto it = kTypes.find(n);
    if (it == kTypes.end()) return Error("type \"" + n + "\" does not exist");
    base = SqlType::of(it->second);
  }
  if (tn->n_array_bounds > 0) return SqlType::list(base.kind == K::Float && n == "float4" ? SqlType::of(K::Real) : base);
  return base;
}

}  // namespace

Result<Bound> Translator::bind_type_cast(const PgQuery__TypeCast* c, ExprCtx& ctx) {
  std::string last;
  OV_ASSIGN_OR_RETURN(SqlType to, type_from_name(c->type_name, last));
  Bound e;
  if (c->arg && c->arg->node_case == PG_QUERY__NODE__NODE_A_ARRAY_EXPR && c->arg->a_array_expr->n_elements == 0) {
    if (to.kind != K::List) return Error("cannot cast type unknown[] to " + pg_type_name(to));
    e = literal(blob_param(std::string("\x90", 1)), to, "make_array()");
    e.name = "array";
    e.strength = 2;
  } else {
    OV_ASSIGN_OR_RETURN(e, bind_expr(c->arg, ctx));
  }
  const int strength = e.strength;
  const std::string name = e.name;
  const std::string sys = e.sys_name;
  Bound out;
  if (last == "regclass" && e.type.is_textual()) {
    out = e;
    out.type = SqlType::of(K::Text);
  } else {
    auto r = coerce(e, to, true);
    if (!r.ok()) return r.error();
    out = std::move(r).value();
  }
  if (strength >= 2) {
    out.name = name;
    out.strength = strength;
  } else {
    out.name = last;
    out.strength = 1;
  }
  out.sys_name = "CAST(" + sys + " AS " + pg_type_name(to) + ")";
  return out;
}

}  // namespace ov::query::sql
