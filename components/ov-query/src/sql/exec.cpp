#include "ov/query/sql/exec.hpp"

#include <chrono>
#include <map>

#include "ov/query/sql/catalog.hpp"
#include "ov/query/sql/graph_tables.hpp"
#include "ov/query/sql/system_functions.hpp"
#include "ov/sqltables/values.hpp"
#include "ov/util/text.hpp"
#include "sql/ann/preselect.hpp"
#include "sql/sqlite_run.hpp"
#include "sql/translate.hpp"

namespace ov::query::sql {

CancelFlag new_cancel_flag() { return std::make_shared<ov::text::CancelToken>(); }

namespace {

using K = TypeKind;
using ProviderRef = std::shared_ptr<BatchTableProvider>;

// ---- the function catalogues of the two kinds of session

const FunctionCatalog& view_functions() {
  static const FunctionCatalog c = [] {
    FunctionCatalog f;
    add_builtin_functions(f);
    add_graph_system_functions(f);
    return f;
  }();
  return c;
}

const FunctionCatalog& graph_functions() {
  static const FunctionCatalog c = [] {
    FunctionCatalog f = view_functions();
    add_pg_catalog_functions(f);
    return f;
  }();
  return c;
}

const FunctionCatalog& tables_functions() {
  static const FunctionCatalog c = [] {
    FunctionCatalog f;
    add_builtin_functions(f);
    add_tables_system_functions(f);
    return f;
  }();
  return c;
}

IndexSettings index_settings(const SqlEngineOptions& o) {
  return IndexSettings{o.max_indexed_properties == 0 ? 32 : o.max_indexed_properties, o.indexed_properties};
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::vector<ParamValue>> parameter_values(const std::vector<SqlParameter>& in) {
  std::vector<ParamValue> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto& p = in[i];
    ParamValue v;
    v.type = p.type;
    const auto& x = p.value;
    auto bad = [&] { return Error("parameter $" + std::to_string(i + 1) + " does not hold a " + pg_type_name(p.type)); };
    if (x.is_null()) {
      v.value.kind = BoundParam::Kind::Null;
    } else {
      switch (p.type.kind) {
        case K::Bool:
          if (!x.is_bool()) return bad();
          v.value.kind = BoundParam::Kind::Int;
          v.value.i = x.as_bool() ? 1 : 0;
          break;
        case K::Int: case K::Timestamp: case K::Date:
          if (x.is_int()) v.value.i = x.as_int();
          else if (x.is_uint() && x.as_uint() <= std::uint64_t(INT64_MAX)) v.value.i = std::int64_t(x.as_uint());
          else return bad();
          v.value.kind = BoundParam::Kind::Int;
          break;
        case K::Float: case K::Real: {
          auto f = x.number_f64();
          if (!f) return bad();
          v.value.kind = BoundParam::Kind::Float;
          v.value.f = *f;
          break;
        }
        case K::Text: case K::Unknown: case K::Null:
          if (!x.is_string()) return bad();
          v.value.kind = BoundParam::Kind::Text;
          v.value.s = x.as_string();
          break;
        default:
          if (!x.is_string()) return bad();
          v.value.kind = BoundParam::Kind::Blob;
          v.value.s = x.as_string();
          break;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// ---- the session of one statement over a graph

class GraphSession {
 public:
  GraphSession(GraphSqlInputs& in, const SqlEngineOptions& opts) : in_(in), opts_(opts) {
    ts.functions = &graph_functions();
    ts.view_functions = &view_functions();
    ts.views = in.views;
    ts.now_micros = now_micros();
    ts.table_ctx.view = in.view;
    ts.resolve_table = [this](std::string_view schema, std::string_view name) { return resolve(schema, name); };
  }

  TranslateSession ts;

 private:
  Result<ProviderRef> graph_table(bool nodes) {
    ProviderRef& slot = nodes ? nodes_ : edges_;
    if (slot) return slot;
    std::optional<RecordBatch>& given = nodes ? in_.nodes : in_.edges;
    RecordBatch batch;
    if (given) {
      batch = *given;
    } else {
      static const ov::core::GraphView kEmpty;
      const ov::core::GraphView& view = in_.view ? *in_.view : kEmpty;
      auto b = nodes ? build_nodes_batch(view) : build_edges_batch(view);
      if (!b.ok()) return b.error();
      batch = std::move(b).value();
    }
    // `edges` is a plain table; `nodes` answers equalities from its indexes.
    slot = std::make_shared<BatchTableProvider>(std::move(batch), index_settings(opts_), nodes);
    return slot;
  }

  Result<std::vector<CatalogRelation>> relations() {
    std::vector<CatalogRelation> out;
    std::int32_t oid = kFirstRelationOid;
    OV_ASSIGN_OR_RETURN(auto nodes, graph_table(true));
    OV_ASSIGN_OR_RETURN(auto edges, graph_table(false));
    out.push_back({"nodes", catalog_columns(nodes->schema()), oid++, false});
    out.push_back({"edges", catalog_columns(edges->schema()), oid++, false});
    for (const auto& t : in_.user_tables) out.push_back({t.name, catalog_columns(*t.batch.schema), oid++, false});
    // Views are described as they bind in this session.
    for (std::size_t i = 0; i < in_.views.size(); ++i) {
      CatalogRelation r{in_.views[i].first, {}, oid++, true};
      Translator t(ts);
      auto q = t.view_query(i);
      if (q.ok()) {
        std::int32_t attnum = 1;
        for (const auto& c : q->cols)
          r.columns.push_back({c.name, type_oid_of(columnar_type(c.type.kind == K::Unknown ? SqlType::of(K::Text) : c.type)),
                               attnum++});
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  Result<ProviderRef> catalog_table(std::string_view schema, std::string_view name) {
    const std::string key = std::string(schema) + "." + std::string(name);
    if (auto it = catalog_.find(key); it != catalog_.end()) return it->second;
    Result<RecordBatch> batch = Error("");
    if (schema == "pg_catalog") {
      if (name == "pg_namespace") batch = build_pg_namespace();
      else if (name == "pg_class" || name == "pg_attribute") {
        OV_ASSIGN_OR_RETURN(auto rel, relations());
        batch = name == "pg_class" ? build_pg_class(rel) : build_pg_attribute(rel);
      } else if (name == "pg_type") batch = build_pg_type();
      else if (name == "pg_index") batch = build_pg_index();
      else if (name == "pg_proc") batch = build_pg_proc(in_.functions);
      else if (name == "pg_database") batch = build_pg_database();
      else if (name == "pg_settings") batch = build_pg_settings();
      else return ProviderRef();
    } else {
      if (name == "schemata") batch = build_information_schema_schemata();
      else if (name == "tables" || name == "columns") {
        OV_ASSIGN_OR_RETURN(auto rel, relations());
        batch = name == "tables" ? build_information_schema_tables(rel) : build_information_schema_columns(rel);
      } else if (name == "views") batch = build_information_schema_views(in_.views);
      else if (name == "routines") batch = build_information_schema_routines(in_.functions);
      else if (name == "key_column_usage") batch = build_information_schema_key_column_usage();
      else if (name == "table_constraints") batch = build_information_schema_table_constraints();
      else return ProviderRef();
    }
    if (!batch.ok()) return batch.error();
    auto p = std::make_shared<BatchTableProvider>(std::move(batch).value(), index_settings(opts_), false);
    catalog_.emplace(key, p);
    return p;
  }

  Result<ProviderRef> resolve(std::string_view schema, std::string_view name) {
    if (schema.empty() || schema == "public") {
      if (name == "nodes") return graph_table(true);
      if (name == "edges") return graph_table(false);
      for (std::size_t i = 0; i < in_.user_tables.size(); ++i) {
        if (in_.user_tables[i].name != name) continue;
        auto& slot = user_[i];
        if (!slot) slot = std::make_shared<BatchTableProvider>(in_.user_tables[i].batch, index_settings(opts_), true);
        return slot;
      }
      if (!schema.empty()) return ProviderRef();
      schema = "pg_catalog";  // PostgreSQL searches pg_catalog for unqualified names too
      if (!name.starts_with("pg_")) return ProviderRef();
    }
    if ((schema == "pg_catalog" || schema == "information_schema") && !ts.binding_view)
      return catalog_table(schema, name);
    return ProviderRef();
  }

  GraphSqlInputs& in_;
  const SqlEngineOptions& opts_;
  ProviderRef nodes_, edges_;
  std::map<std::size_t, ProviderRef> user_;
  std::map<std::string, ProviderRef> catalog_;
};

// ---- vector-index pre-selection

// Narrows the table of a plain k-NN SELECT to the rows its first matching
// vector-index definition chooses; leaves everything as it is otherwise.
void ann_preselect_tables(std::string_view text, GraphSqlInputs& in, const CancelFlag& cancel) {
  if (in.ann_indexes.empty()) return;
  auto parsed = parse_statements(text);
  if (!parsed.ok() || parsed->size() != 1) return;
  auto shape = ann::match_knn_select(parsed->statement(0), graph_functions());
  if (!shape) return;
  std::string_view value = ov::util::trim_ascii_ws(shape->value);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  value = ov::util::trim_ascii_ws(value);
  if (value.empty() || value.front() == '$') return;
  auto query = ov::sqltables::parse_vector_literal(value);
  if (!query.ok() || query->empty()) return;
  const std::string table = ov::util::ascii_lower(shape->table);
  const std::string column = ov::util::ascii_lower(shape->column);
  const ov::sqltables::AnnIndexPlan* def = nullptr;
  for (const auto& d : in.ann_indexes)
    if (ov::util::ascii_lower(d.table) == table && ov::util::ascii_lower(d.column) == column &&
        d.metric == shape->metric) {
      def = &d;
      break;
    }
  if (!def) return;
  RecordBatch* target = nullptr;
  if (table == "nodes") {
    if (!in.nodes) {
      static const ov::core::GraphView kEmpty;
      auto b = build_nodes_batch(in.view ? *in.view : kEmpty);
      if (!b.ok()) return;
      in.nodes = std::move(b).value();
    }
    target = &*in.nodes;
  } else {
    for (auto& t : in.user_tables)
      if (ov::util::ascii_lower(t.name) == table) {
        target = &t.batch;
        break;
      }
  }
  if (!target) return;
  auto narrowed = ann::select_nearest_rows(*target, shape->column, def->method, def->metric, *query, shape->k,
                                           [&cancel] { return cancel && cancel->cancelled(); });
  if (narrowed) *target = std::move(*narrowed);
}

// ---- compiling and running one statement

struct Prepared {
  std::optional<CompiledStatement> compiled;  // none: an empty statement
};

Result<Prepared> compile(TranslateSession& ts, std::string_view text, bool strip_prefix) {
  const std::string prepared = strip_prefix ? strip_pg_catalog_function_prefix(text) : std::string(text);
  auto parsed = parse_statements(prepared);
  if (!parsed.ok()) return Error("sql: " + parsed.message());
  if (parsed->size() == 0) return Prepared{};
  if (parsed->size() > 1) return Error("sql: multiple statements per query are not supported");
  Translator t(ts);
  auto compiled = t.translate(parsed->statement(0));
  if (!compiled.ok()) {
    if (compiled.message() == "statement cancelled") return compiled.error();
    return Error("sql: " + compiled.message());
  }
  return Prepared{std::move(compiled).value()};
}

RunOptions run_options(const SqlEngineOptions& o, const CancelFlag& cancel) {
  RunOptions r;
  r.cancel = cancel.get();
  r.row_limit = SQL_RESULT_ROW_LIMIT;
  r.spill_rows = o.spill_rows == 0 ? DEFAULT_SPILL_ROWS : o.spill_rows;
  r.temp_dir = o.temp_dir;
  return r;
}

Result<Gathered> run(const Prepared& p, const SqlEngineOptions& o, const CancelFlag& cancel) {
  if (!p.compiled) return Gathered{std::make_shared<Schema>(), {}, false};
  const CompiledStatement& st = *p.compiled;
  if (st.explain) {
    if (cancel && cancel->cancelled()) return Error("statement cancelled");
    OV_ASSIGN_OR_RETURN(auto lines, explain_compiled(st));
    auto schema = std::make_shared<Schema>(Schema{{{"QUERY PLAN", DataType::of(TypeId::Utf8), true}}});
    ArrayBuilder b(DataType::of(TypeId::Utf8));
    for (const auto& l : lines) b.append_bytes(l);
    OV_ASSIGN_OR_RETURN(auto col, b.finish());
    OV_ASSIGN_OR_RETURN(auto batch, make_record_batch(schema, {col}, std::int64_t(lines.size())));
    return Gathered{schema, {std::move(batch)}, false};
  }
  return run_compiled(st, run_options(o, cancel));
}

Result<SqlResult> shape(const Gathered& g) {
  OV_ASSIGN_OR_RETURN(SqlResult r, batches_to_sql_result(*g.schema, g.batches));
  r.truncated = g.truncated;
  return r;
}

}  // namespace

// ---- graph entries

Result<SqlResult> execute_sql_on_graph(GraphSqlInputs inputs, std::string_view sql, const CancelFlag& cancel,
                                       const SqlEngineOptions& options) {
  ann_preselect_tables(strip_pg_catalog_function_prefix(sql), inputs, cancel);
  GraphSession session(inputs, options);
  session.ts.table_ctx.cancelled = [cancel] { return cancel && cancel->cancelled(); };
  OV_ASSIGN_OR_RETURN(session.ts.params, parameter_values(inputs.parameters));
  OV_ASSIGN_OR_RETURN(Prepared p, compile(session.ts, sql, true));
  OV_ASSIGN_OR_RETURN(Gathered g, run(p, options, cancel));
  return shape(g);
}

Result<std::vector<SqlColumn>> plan_sql_on_graph(GraphSqlInputs inputs, std::string_view sql,
                                                 const SqlEngineOptions& options) {
  GraphSession session(inputs, options);
  OV_ASSIGN_OR_RETURN(session.ts.params, parameter_values(inputs.parameters));
  OV_ASSIGN_OR_RETURN(Prepared p, compile(session.ts, sql, true));
  std::vector<SqlColumn> out;
  if (p.compiled)
    for (const auto& c : p.compiled->output) out.push_back({c.name, value_kind_of(columnar_type(c.type))});
  return out;
}

Result<EncodedRows> execute_sql_to_msgpack_rows(const ov::core::GraphView& view, std::string_view sql,
                                                const CancelFlag& cancel, const SqlEngineOptions& options) {
  GraphSqlInputs in;
  in.view = std::make_shared<const ov::core::GraphView>(view);
  GraphSession session(in, options);
  OV_ASSIGN_OR_RETURN(Prepared p, compile(session.ts, sql, true));
  OV_ASSIGN_OR_RETURN(Gathered g, run(p, options, cancel));
  EncodedRows out;
  for (const auto& f : g.schema->fields) out.columns.push_back(f.name);
  out.truncated = g.truncated;
  for (const auto& b : g.batches)
    for (std::int64_t r = 0; r < b.num_rows; ++r) {
      if (std::int64_t(out.rows.size()) >= SQL_RESULT_ROW_LIMIT) return out;
      std::vector<Value> row;
      for (const auto& c : b.columns) {
        OV_ASSIGN_OR_RETURN(Value v, cell_to_json(*c, r));
        row.push_back(std::move(v));
      }
      auto bytes = encode_row_msgpack(row);
      if (!bytes.ok()) return Error("encode row: " + bytes.message());
      out.rows.push_back(std::move(bytes).value());
    }
  return out;
}

Result<BatchSet> execute_sql_to_batches(const ov::core::GraphView& view, std::string_view sql, const CancelFlag& cancel,
                                        const SqlEngineOptions& options) {
  GraphSqlInputs in;
  in.view = std::make_shared<const ov::core::GraphView>(view);
  GraphSession session(in, options);
  OV_ASSIGN_OR_RETURN(Prepared p, compile(session.ts, sql, true));
  OV_ASSIGN_OR_RETURN(Gathered g, run(p, options, cancel));
  return BatchSet{g.schema, std::move(g.batches), g.truncated};
}

// ---- supplied tables

Result<SqlResult> execute_sql_on_tables(std::vector<NamedTable> tables, std::string_view sql,
                                        const SqlEngineOptions& options) {
  std::map<std::string, ProviderRef, std::less<>> registered;
  std::vector<CatalogRelation> relations;
  std::int32_t oid = kFirstRelationOid;
  for (auto& t : tables) {
    for (const auto& b : t.batches)
      if (!(*b.schema == *t.schema)) return Error("mem table `" + t.name + "`: batch schema does not match the table's schema");
    if (registered.count(t.name)) return Error("register `" + t.name + "`: table '" + t.name + "' already exists");
    RecordBatch whole = empty_batch(t.schema);
    if (!t.batches.empty()) {
      auto c = concat_batches(t.schema, t.batches);
      if (!c.ok()) return Error("mem table `" + t.name + "`: " + c.message());
      whole = std::move(c).value();
    }
    relations.push_back({t.name, catalog_columns(*t.schema), oid++, false});
    registered.emplace(t.name, std::make_shared<BatchTableProvider>(std::move(whole), index_settings(options), true));
  }
  TranslateSession ts;
  ts.functions = &tables_functions();
  ts.view_functions = &tables_functions();
  ts.now_micros = now_micros();
  ts.system_naming = true;
  std::map<std::string, ProviderRef> info;
  ts.resolve_table = [&](std::string_view schema, std::string_view name) -> Result<ProviderRef> {
    if (schema.empty() || schema == "public") {
      auto it = registered.find(name);
      return it == registered.end() ? ProviderRef() : it->second;
    }
    if (schema != "information_schema") return ProviderRef();
    const std::string key(name);
    if (auto it = info.find(key); it != info.end()) return it->second;
    Result<RecordBatch> b = Error("");
    if (name == "tables") b = build_information_schema_tables(relations);
    else if (name == "columns") b = build_information_schema_columns(relations);
    else if (name == "schemata") b = build_information_schema_schemata();
    else return ProviderRef();
    if (!b.ok()) return b.error();
    auto p = std::make_shared<BatchTableProvider>(std::move(b).value(), index_settings(options), false);
    info.emplace(key, p);
    return p;
  };
  OV_ASSIGN_OR_RETURN(Prepared p, compile(ts, sql, false));
  OV_ASSIGN_OR_RETURN(Gathered g, run(p, options, new_cancel_flag()));
  return shape(g);
}

}  // namespace ov::query::sql
