#include "ov/query/sql/catalog.hpp"

#include <variant>

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include "ov/query/sql/const_functions.hpp"
#include "ov/util/text.hpp"
#include "sql/catalog_tables.hpp"

namespace ov::query::sql {

using ov::sqltables::StoredFunction;

const std::vector<PgSettingRow>& pg_settings_rows() {
  static const std::vector<PgSettingRow> rows = {
      {"server_version", "16.6", "string"},   {"server_encoding", "UTF8", "string"},
      {"client_encoding", "UTF8", "string"},  {"DateStyle", "ISO, MDY", "string"},
      {"TimeZone", "UTC", "string"},          {"standard_conforming_strings", "on", "bool"},
      {"integer_datetimes", "on", "bool"},    {"max_connections", "100", "integer"}};
  return rows;
}

std::int32_t type_oid_of(const DataType& t) {
  switch (t.id) {
    case TypeId::Boolean: return 16;
    case TypeId::Int32: case TypeId::Int64: return 20;
    case TypeId::Float32: case TypeId::Float64: return 701;
    default: return 25;
  }
}

std::vector<CatalogColumn> catalog_columns(const Schema& schema) {
  std::vector<CatalogColumn> out;
  for (std::size_t i = 0; i < schema.fields.size(); ++i)
    out.push_back({schema.fields[i].name, type_oid_of(schema.fields[i].type), std::int32_t(i + 1)});
  return out;
}

std::int32_t pg_type_oid_for_type_name(std::string_view name) {
  std::string_view s = name.substr(0, name.find('('));
  s = ov::util::trim_unicode_ws(s);
  if (s.empty()) return 25;
  const std::string n = ov::util::ascii_lower(s);
  if (n == "int" || n == "int2" || n == "int4" || n == "int8" || n == "long" || n == "bigint" || n == "integer" ||
      n == "smallint")
    return 20;
  if (n == "bool" || n == "boolean") return 16;
  if (n == "real" || n == "float" || n == "float4" || n == "float8" || n == "double" || n == "double precision")
    return 701;
  return 25;
}

namespace {

// Builds one table from its column list and its rows, all non-nullable
// unless told.
struct ColumnSpec {
  const char* name;
  TypeId type;
  bool nullable = false;
};
using Cell = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

class TableBuilder {
 public:
  TableBuilder(std::string error_prefix, std::vector<ColumnSpec> columns) : prefix_(std::move(error_prefix)) {
    for (const auto& c : columns) {
      fields_.push_back({c.name, DataType::of(c.type), c.nullable});
      builders_.emplace_back(DataType::of(c.type));
    }
  }
  void row(std::vector<Cell> cells) {
    for (std::size_t i = 0; i < builders_.size(); ++i) {
      const Cell& c = i < cells.size() ? cells[i] : Cell{};
      if (auto v = std::get_if<std::int64_t>(&c)) builders_[i].append_int(*v);
      else if (auto d = std::get_if<double>(&c)) builders_[i].append_float(*d);
      else if (auto b = std::get_if<bool>(&c)) builders_[i].append_bool(*b);
      else if (auto t = std::get_if<std::string>(&c)) builders_[i].append_bytes(*t);
      else builders_[i].append_null();
    }
    ++rows_;
  }
  Result<RecordBatch> finish() {
    auto schema = std::make_shared<Schema>(Schema{fields_});
    std::vector<ArrayRef> cols;
    for (auto& b : builders_) {
      auto a = b.finish();
      if (!a.ok()) return Error(prefix_ + a.message());
      cols.push_back(std::move(a).value());
    }
    auto batch = make_record_batch(std::move(schema), std::move(cols), rows_);
    if (!batch.ok()) return Error(prefix_ + batch.message());
    return batch;
  }

 private:
  std::string prefix_;
  std::vector<Field> fields_;
  std::vector<ArrayBuilder> builders_;
  std::int64_t rows_ = 0;
};

using I = std::int64_t;
using S = std::string;
constexpr TypeId kInt = TypeId::Int32, kText = TypeId::Utf8, kBool = TypeId::Boolean;

constexpr std::int32_t kPublicOid = 2200;
constexpr std::int32_t kOwnerOid = 10;

std::string data_type_text(std::int32_t oid) {
  switch (oid) {
    case 16: return "boolean";
    case 20: return "bigint";
    case 701: return "double precision";
    default: return "text";
  }
}
std::string udt_name_text(std::int32_t oid) {
  switch (oid) {
    case 16: return "bool";
    case 20: return "int8";
    case 701: return "float8";
    default: return "text";
  }
}

}  // namespace

Result<RecordBatch> build_pg_namespace() {
  TableBuilder t("pg_namespace batch: ", {{"oid", kInt}, {"nspname", kText}, {"nspowner", kInt}});
  t.row({I(kPublicOid), S("public"), I(kOwnerOid)});
  t.row({I(11), S("pg_catalog"), I(kOwnerOid)});
  t.row({I(12), S("information_schema"), I(kOwnerOid)});
  return t.finish();
}

Result<RecordBatch> build_pg_class(const std::vector<CatalogRelation>& relations) {
  TableBuilder t("pg_class batch: ", {{"oid", kInt}, {"relname", kText}, {"relnamespace", kInt}, {"relkind", kText},
                                      {"relam", kInt}, {"reltuples", TypeId::Float64}, {"relnatts", kInt},
                                      {"relhasindex", kBool}, {"relpersistence", kText}, {"relowner", kInt},
                                      {"reltablespace", kInt}});
  for (const auto& r : relations)
    t.row({I(r.oid), r.name, I(kPublicOid), S(r.is_view ? "v" : "r"), I(0), 0.0, I(r.columns.size()), false, S("p"),
           I(kOwnerOid), I(0)});
  return t.finish();
}

Result<RecordBatch> build_pg_attribute(const std::vector<CatalogRelation>& relations) {
  TableBuilder t("pg_attribute batch: ", {{"attrelid", kInt}, {"attname", kText}, {"atttypid", kInt}, {"attnum", kInt},
                                          {"attnotnull", kBool}, {"atttypmod", kInt}, {"attisdropped", kBool},
                                          {"attndims", kInt}, {"atthasdef", kBool}});
  for (const auto& r : relations)
    for (const auto& c : r.columns) t.row({I(r.oid), c.name, I(c.type_oid), I(c.attnum), false, I(-1), false, I(0), false});
  return t.finish();
}

Result<RecordBatch> build_pg_type() {
  TableBuilder t("pg_type batch: ", {{"oid", kInt}, {"typname", kText}, {"typnamespace", kInt}, {"typtype", kText},
                                     {"typelem", kInt}, {"typlen", kInt}});
  auto length = [](std::int32_t oid) {
    switch (oid) {
      case 16: return 1;
      case 21: return 2;
      case 23: case 26: case 700: return 4;
      case 20: case 701: case 1114: return 8;
      default: return -1;
    }
  };
  for (std::int32_t oid : {16, 21, 23, 20, 26, 700, 701, 25, 1043, 1114, 17, 19, 1021})
    t.row({I(oid), format_type_name(oid), I(11), S("b"), I(0), I(length(oid))});
  return t.finish();
}

Result<RecordBatch> build_pg_index() {
  TableBuilder t("pg_index batch: ", {{"indexrelid", kInt}, {"indrelid", kInt}, {"indnatts", kInt},
                                      {"indisunique", kBool}, {"indisprimary", kBool}, {"indisclustered", kBool},
                                      {"indkey", kText}});
  return t.finish();
}

Result<RecordBatch> build_pg_proc(const std::vector<StoredFunction>& functions) {
  TableBuilder t("pg_proc batch: ", {{"oid", kInt}, {"proname", kText}, {"pronamespace", kInt}, {"prorettype", kInt},
                                     {"pronargs", kInt}, {"prokind", kText}, {"proretset", kBool}, {"prosrc", kText}});
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const auto& f = functions[i];
    const auto* scalar = f.returns.if_Scalar();
    t.row({I(kFirstFunctionOid + std::int64_t(i)), f.name, I(kPublicOid), I(scalar ? pg_type_oid_for_type_name(*scalar) : 25),
           I(f.args.size()), S("f"), scalar == nullptr, f.body});
  }
  return t.finish();
}

Result<RecordBatch> build_pg_database() {
  TableBuilder t("pg_database batch: ", {{"oid", kInt}, {"datname", kText}, {"datdba", kInt}, {"encoding", kInt},
                                         {"datcollate", kText}, {"datctype", kText}, {"datistemplate", kBool},
                                         {"datallowconn", kBool}});
  t.row({I(16400), S("orvane"), I(kOwnerOid), I(6), S("en_US.UTF-8"), S("en_US.UTF-8"), false, true});
  return t.finish();
}

Result<RecordBatch> build_pg_settings() {
  TableBuilder t("pg_settings batch: ", {{"name", kText}, {"setting", kText}, {"unit", kText, true},
                                         {"category", kText}, {"short_desc", kText}, {"vartype", kText},
                                         {"source", kText}});
  for (const auto& r : pg_settings_rows()) t.row({r.name, r.setting, Cell{}, S("orvane"), S(""), r.vartype, S("default")});
  return t.finish();
}

Result<RecordBatch> build_information_schema_schemata() {
  TableBuilder t("information_schema.schemata batch: ", {{"catalog_name", kText}, {"schema_name", kText},
                                                         {"schema_owner", kText}});
  for (const char* s : {"public", "pg_catalog", "information_schema"}) t.row({S("orvane"), S(s), S("doxal")});
  return t.finish();
}

Result<RecordBatch> build_information_schema_tables(const std::vector<CatalogRelation>& relations) {
  TableBuilder t("information_schema.tables batch: ", {{"table_catalog", kText}, {"table_schema", kText},
                                                       {"table_name", kText}, {"table_type", kText}});
  for (const auto& r : relations) t.row({S("orvane"), S("public"), r.name, S(r.is_view ? "VIEW" : "BASE TABLE")});
  return t.finish();
}

Result<RecordBatch> build_information_schema_columns(const std::vector<CatalogRelation>& relations) {
  TableBuilder t("information_schema.columns batch: ",
                 {{"table_catalog", kText}, {"table_schema", kText}, {"table_name", kText}, {"column_name", kText},
                  {"ordinal_position", kInt}, {"is_nullable", kText}, {"data_type", kText}, {"udt_name", kText}});
  for (const auto& r : relations)
    for (const auto& c : r.columns)
      t.row({S("orvane"), S("public"), r.name, c.name, I(c.attnum), S("YES"), data_type_text(c.type_oid),
             udt_name_text(c.type_oid)});
  return t.finish();
}

Result<RecordBatch> build_information_schema_views(const std::vector<std::pair<std::string, std::string>>& views) {
  TableBuilder t("information_schema.views batch: ", {{"table_catalog", kText}, {"table_schema", kText},
                                                      {"table_name", kText}, {"view_definition", kText},
                                                      {"check_option", kText}, {"is_updatable", kText}});
  for (const auto& [name, sql] : views) t.row({S("orvane"), S("public"), name, sql, S("NONE"), S("NO")});
  return t.finish();
}

Result<RecordBatch> build_information_schema_routines(const std::vector<StoredFunction>& functions) {
  TableBuilder t("information_schema.routines batch: ",
                 {{"routine_catalog", kText}, {"routine_schema", kText}, {"routine_name", kText}, {"routine_type", kText},
                  {"data_type", kText}, {"routine_definition", kText}, {"external_language", kText}});
  for (const auto& f : functions) {
    const auto* scalar = f.returns.if_Scalar();
    t.row({S("orvane"), S("public"), f.name, S("FUNCTION"),
           scalar ? data_type_text(pg_type_oid_for_type_name(*scalar)) : S("record"), f.body, S("SQL")});
  }
  return t.finish();
}

Result<RecordBatch> build_information_schema_key_column_usage() {
  TableBuilder t("information_schema.key_column_usage batch: ",
                 {{"constraint_catalog", kText}, {"constraint_schema", kText}, {"constraint_name", kText},
                  {"table_catalog", kText}, {"table_schema", kText}, {"table_name", kText}, {"column_name", kText},
                  {"ordinal_position", kInt}});
  return t.finish();
}

Result<RecordBatch> build_information_schema_table_constraints() {
  TableBuilder t("information_schema.table_constraints batch: ",
                 {{"constraint_catalog", kText}, {"constraint_schema", kText}, {"constraint_name", kText},
                  {"table_catalog", kText}, {"table_schema", kText}, {"table_name", kText}, {"constraint_type", kText}});
  return t.finish();
}

std::string pg_version_text() {
#if defined(__clang__)
  const char* compiler = "clang";
#elif defined(__GNUC__)
  const char* compiler = "gcc";
#else
  const char* compiler = "c++";
#endif
  return std::string("PostgreSQL 16.6 (orvane pgwire) on x86_64-doxal, compiled by ") + compiler;
}

void add_pg_catalog_functions(FunctionCatalog& catalog) {
  catalog.add(ConstStringUdf{"version", pg_version_text()}.function());
  catalog.add(ConstStringUdf{"current_schema", "public"}.function());
  catalog.add(ConstStringUdf{"current_database", "orvane"}.function());
  catalog.add(ConstStringUdf{"current_user", "doxal"}.function());
  catalog.add(ConstStringUdf{"session_user", "doxal"}.function());
  catalog.add(PgTableIsVisibleUdf{}.function());
  catalog.add(FormatTypeUdf{}.function());
  catalog.add(ConstTextUdf{"obj_description", std::nullopt}.function());
  catalog.add(ConstTextUdf{"col_description", std::nullopt}.function());
  catalog.add(ConstTextUdf{"shobj_description", std::nullopt}.function());
  catalog.add(ConstTextUdf{"pg_get_expr", std::string()}.function());
  catalog.add(ConstTextUdf{"pg_get_userbyid", std::string("doxal")}.function());
  catalog.add(ConstTextUdf{"pg_get_constraintdef", std::string()}.function());
  catalog.add(ConstTextUdf{"pg_get_indexdef", std::string()}.function());
}

std::string strip_pg_catalog_function_prefix(std::string_view text) {
  const std::string owned(text);
  if (ov::util::ascii_lower(owned).find("pg_catalog") == std::string::npos) return owned;
  PgQueryScanResult scan = pg_query_scan(owned.c_str());
  if (scan.error) {
    pg_query_free_scan_result(scan);
    return owned;
  }
  PgQuery__ScanResult* r =
      pg_query__scan_result__unpack(nullptr, scan.pbuf.len, reinterpret_cast<const uint8_t*>(scan.pbuf.data));
  pg_query_free_scan_result(scan);
  if (!r) return owned;
  // Cut [qualifier start, name start) where an unquoted pg_catalog token,
  // a directly following ".", a name and then "(" appear in that order.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (std::size_t i = 0; i + 3 < r->n_tokens; ++i) {
    const auto* q = r->tokens[i];
    const auto* dot = r->tokens[i + 1];
    const auto* name = r->tokens[i + 2];
    const auto* paren = r->tokens[i + 3];
    const std::string_view qt(owned.data() + q->start, std::size_t(q->end - q->start));
    if (q->token != PG_QUERY__TOKEN__IDENT || qt.empty() || qt.front() == '"' ||
        ov::util::ascii_lower(qt) != "pg_catalog")
      continue;
    if (dot->token != '.' || dot->start != q->end || name->start != dot->end) continue;
    const char first = owned[std::size_t(name->start)];
    if (first == '"') continue;
    if (paren->token != '(') continue;
    cuts.emplace_back(std::size_t(q->start), std::size_t(name->start));
  }
  pg_query__scan_result__free_unpacked(r, nullptr);
  if (cuts.empty()) return owned;
  std::string out;
  std::size_t at = 0;
  for (const auto& [a, b] : cuts) {
    out.append(owned, at, a - at);
    at = b;
  }
  out.append(owned, at, std::string::npos);
  return out;
}

}  // namespace ov::query::sql
