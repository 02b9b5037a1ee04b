#include "ov/query/sql/pgfamily.hpp"

#include <cctype>
#include <cmath>

#include "ov/codec/json.hpp"
#include "ov/types/json_bridge.hpp"
#include "ov/util/text.hpp"
#include "sql/translate.hpp"
#include "sql/udfs/readers.hpp"

namespace ov::query::sql {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Trimmed, trailing semicolons removed, trimmed again.
std::string_view statement_body(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return trim(s);
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == ',') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

std::optional<std::vector<CypherColumnDef>> parse_cypher_column_defs(std::string_view list) {
  std::vector<CypherColumnDef> out;
  for (std::string_view item : split_commas(list)) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while ((i = skip_space(item, i)) < item.size()) {
      std::size_t e = i;
      while (e < item.size() && !is_space(item[e])) ++e;
      words.push_back(item.substr(i, e - i));
      i = e;
    }
    if (words.empty()) return std::nullopt;
    CypherColumnDef def{std::string(words[0]), ""};
    for (std::size_t w = 1; w < words.size(); ++w) def.type_name += (w > 1 ? " " : "") + std::string(words[w]);
    if (def.type_name.empty()) def.type_name = "agtype";
    out.push_back(std::move(def));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> read_single_quoted_literal(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      out += '\'';
      ++i;
      continue;
    }
    return std::make_pair(out, i + 1);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> read_dollar_quoted_body(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '$') return std::nullopt;
  std::size_t i = pos + 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  if (i >= text.size() || text[i] != '$') return std::nullopt;
  const std::string_view tag = text.substr(pos, i - pos + 1);
  const std::size_t body = i + 1;
  const std::size_t end = text.find(tag, body);
  if (end == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(body, end - body)), end + tag.size());
}

std::optional<CypherTableCall> parse_cypher_table_call(std::string_view sql) {
  const std::string_view s = statement_body(sql);
  const std::string lower = ov::util::ascii_lower(s);
  if (!lower.starts_with("select")) return std::nullopt;
  const std::size_t from = lower.find(" from ");
  if (from == std::string::npos) return std::nullopt;
  CypherTableCall call;
  const std::string_view projection = trim(s.substr(6, from - 6));
  if (!projection.empty() && projection != "*") {
    std::vector<std::string> names;
    bool plain = true;
    for (std::string_view item : split_commas(projection)) {
      item = trim(item);
      if (!is_name(item)) plain = false;
      names.emplace_back(item);
    }
    if (plain) call.projection = std::move(names);
  }
  std::size_t i = skip_space(s, from + 6);
  if (lower.compare(i, 6, "cypher") != 0) return std::nullopt;
  i = skip_space(s, i + 6);
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  auto graph = read_single_quoted_literal(s, skip_space(s, i + 1));
  if (!graph) return std::nullopt;
  call.graph = graph->first;
  i = skip_space(s, graph->second);
  if (i >= s.size() || s[i] != ',') return std::nullopt;
  auto query = read_dollar_quoted_body(s, skip_space(s, i + 1));
  if (!query) return std::nullopt;
  call.query = std::string(trim(query->first));
  i = skip_space(s, query->second);
  if (i >= s.size() || s[i] != ')') return std::nullopt;
  i = skip_space(s, i + 1);
  if (lower.compare(i, 2, "as") != 0 || i + 2 > s.size()) return std::nullopt;
  i = skip_space(s, i + 2);
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  const std::size_t close = s.rfind(')');
  if (close == std::string_view::npos || close <= i) return std::nullopt;
  auto columns = parse_cypher_column_defs(s.substr(i + 1, close - i - 1));
  if (!columns) return std::nullopt;
  call.columns = std::move(*columns);
  return call;
}

SqlValueKind sql_type_name_kind(std::string_view type_name) {
  const std::string t = ov::util::ascii_lower(trim(type_name));
  for (const char* n : {"int", "int2", "int4", "int8", "integer", "smallint", "bigint", "serial", "bigserial"})
    if (t == n) return SqlValueKind::Integer;
  for (const char* n : {"real", "float", "float4", "float8", "double", "double precision", "numeric", "decimal"})
    if (t == n) return SqlValueKind::Float;
  if (t == "bool" || t == "boolean") return SqlValueKind::Boolean;
  if (t == "vector") return SqlValueKind::Vector;
  return SqlValueKind::Text;
}

namespace {

// The AS column behind each output column.
Result<std::vector<std::size_t>> output_columns(const std::vector<CypherColumnDef>& columns,
                                                const std::optional<std::vector<std::string>>& projection,
                                                bool skip_missing) {
  std::vector<std::size_t> out;
  if (!projection) {
    for (std::size_t i = 0; i < columns.size(); ++i) out.push_back(i);
    return out;
  }
  for (const auto& name : *projection) {
    const std::string want = ov::util::ascii_lower(name);
    std::size_t found = columns.size();
    for (std::size_t i = 0; i < columns.size() && found == columns.size(); ++i)
      if (ov::util::ascii_lower(columns[i].name) == want) found = i;
    if (found < columns.size()) out.push_back(found);
    else if (!skip_missing) return Error("cypher(): projected column `" + name + "` not in AS list");
  }
  return out;
}

Value coerce_cell(Value v, SqlValueKind kind) {
  switch (kind) {
    case SqlValueKind::Text:
      if (v.is_null() || v.is_string()) return v;
      return Value(ov::types::to_json_text(v, false));
    case SqlValueKind::Integer:
      if (v.is_uint()) return Value::i64(std::int64_t(std::min<std::uint64_t>(v.as_uint(), INT64_MAX)));
      if (v.is_float()) return Value::i64(udfs::saturating_trunc(v.as_float()));
      if (v.is_string())
        if (auto i = udfs::parse_decimal_i64(v.as_string())) return Value::i64(*i);
      return v;
    case SqlValueKind::Float:
      if (v.is_number()) {
        const double f = *v.number_f64();
        return std::isfinite(f) ? Value::f64(f) : Value();
      }
      if (v.is_string())
        if (auto f = udfs::parse_float_text(v.as_string())) return std::isfinite(*f) ? Value::f64(*f) : Value();
      return v;
    case SqlValueKind::Boolean:
      if (v.is_string() && v.as_string() == "true") return Value(true);
      if (v.is_string() && v.as_string() == "false") return Value(false);
      return v;
    case SqlValueKind::Vector: return v;
  }
  return v;
}

}  // namespace

std::vector<SqlColumn> cypher_table_columns(const CypherTableCall& call) {
  std::vector<SqlColumn> out;
  auto picked = output_columns(call.columns, call.projection, true);
  for (std::size_t i : *picked) out.push_back({call.columns[i].name, sql_type_name_kind(call.columns[i].type_name)});
  return out;
}

Result<SqlResult> decode_cypher_table_rows(const cypher::CypherResultSet& result,
                                           const std::vector<CypherColumnDef>& columns,
                                           const std::optional<std::vector<std::string>>& projection) {
  OV_ASSIGN_OR_RETURN(auto picked, output_columns(columns, projection, false));
  SqlResult out;
  for (std::size_t i : picked) out.columns.push_back({columns[i].name, sql_type_name_kind(columns[i].type_name)});
  for (const auto& bytes : result.rows) {
    ov::codec::Reader r(ov::codec::ByteView(bytes.data(), bytes.size()), 1024);
    auto json = ov::codec::read_json(r);
    if (!json.ok()) return Error("cypher(): decode row: " + json.message());
    Value row = ov::types::value_from_json(*json);
    if (!row.is_array()) return Error("cypher(): decode row: expected an array");
    const auto& cells = row.as_array();
    std::vector<Value> values;
    for (std::size_t k = 0; k < picked.size(); ++k) {
      const std::size_t at = picked[k];
      values.push_back(coerce_cell(at < cells.size() ? cells[at] : Value(), out.columns[k].kind));
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

// ---- CREATE INDEX ... USING hnsw / ivfflat

namespace {

std::vector<std::string_view> index_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (start != std::string_view::npos && end > start) out.push_back(s.substr(start, end - start));
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_space(c)) {
      flush(i);
    } else if (c == '(' || c == ')' || c == ',') {
      flush(i);
      out.push_back(s.substr(i, 1));
    } else if (c == '\'') {
      flush(i);
      const std::size_t close = s.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 1;
      out.push_back(s.substr(i, end - i));
      i = end - 1;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  flush(s.size());
  return out;
}

bool keyword(std::string_view token, std::string_view word) { return ov::util::ascii_lower(token) == word; }

}  // namespace

ov::sqltables::VectorMetric vector_opclass_metric(std::string_view opclass) {
  const std::string n = ov::util::ascii_lower(opclass);
  if (n == "vector_cosine_ops") return ov::sqltables::VectorMetric::Cosine;
  if (n == "vector_ip_ops") return ov::sqltables::VectorMetric::InnerProduct;
  return ov::sqltables::VectorMetric::L2;
}

std::optional<ov::sqltables::AnnIndexPlan> parse_create_ann_index(std::string_view sql) {
  const auto t = index_tokens(statement_body(sql));
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> std::string_view { return k < t.size() ? t[k] : std::string_view(); };
  if (t.size() < 2 || !keyword(t[0], "create") || !keyword(t[1], "index")) return std::nullopt;
  i = 2;
  ov::sqltables::AnnIndexPlan plan;
  plan.if_not_exists = false;
  if (keyword(at(i), "concurrently")) ++i;
  if (keyword(at(i), "if")) {
    if (!keyword(at(i + 1), "not") || !keyword(at(i + 2), "exists")) return std::nullopt;
    plan.if_not_exists = true;
    i += 3;
  }
  if (i < t.size() && !keyword(t[i], "on")) plan.name = std::string(t[i++]);
  if (!keyword(at(i), "on") || i + 1 >= t.size()) return std::nullopt;
  plan.table = std::string(t[i + 1]);
  i += 2;
  if (!keyword(at(i), "using")) return std::nullopt;
  const std::string method = ov::util::ascii_lower(at(i + 1));
  if (method == "hnsw") plan.method = ov::sqltables::AnnMethod::Hnsw;
  else if (method == "ivfflat") plan.method = ov::sqltables::AnnMethod::IvfFlat;
  else return std::nullopt;
  i += 2;
  if (at(i) != "(" || i + 1 >= t.size()) return std::nullopt;
  plan.column = std::string(t[i + 1]);
  i += 2;
  plan.metric = ov::sqltables::VectorMetric::L2;
  if (at(i) == ")") return plan;
  if (i + 1 >= t.size() || t[i + 1] != ")") return std::nullopt;
  plan.metric = vector_opclass_metric(t[i]);
  return plan;
}

// ---- create_hypertable

std::optional<std::pair<std::string, std::string>> match_create_hypertable(std::string_view sql) {
  auto parsed = parse_statements(sql);
  if (!parsed.ok() || parsed->size() != 1) return std::nullopt;
  const Node* n = parsed->statement(0);
  if (n->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return std::nullopt;
  const auto* s = n->select_stmt;
  if (s->op != PG_QUERY__SET_OPERATION__SETOP_NONE || s->n_from_clause != 0 || s->n_target_list != 1 ||
      s->n_values_lists != 0)
    return std::nullopt;
  const auto* target = s->target_list[0]->res_target;
  if (!target || (target->name && *target->name) || !target->val ||
      target->val->node_case != PG_QUERY__NODE__NODE_FUNC_CALL)
    return std::nullopt;
  const auto* f = target->val->func_call;
  if (f->n_funcname == 0) return std::nullopt;
  const Node* last = f->funcname[f->n_funcname - 1];
  if (last->node_case != PG_QUERY__NODE__NODE_STRING || !keyword(last->string->sval, "create_hypertable"))
    return std::nullopt;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < f->n_args && texts.size() < 2; ++i) {
    const Node* a = f->args[i];
    if (a->node_case == PG_QUERY__NODE__NODE_NAMED_ARG_EXPR) a = a->named_arg_expr->arg;
    if (a && a->node_case == PG_QUERY__NODE__NODE_A_CONST && !a->a_const->isnull &&
        a->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL)
      texts.emplace_back(a->a_const->sval->sval);
  }
  if (texts.size() < 2) return std::nullopt;
  return std::make_pair(texts[0], texts[1]);
}

}  // namespace ov::query::sql
