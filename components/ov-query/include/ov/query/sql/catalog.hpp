// The PostgreSQL system catalogues as the engine shows them: the eight
// pg_catalog tables, the seven information_schema tables, the session
// functions that clients call on connect, and the removal of the
// pg_catalog qualifier before function calls.
//
// Fixed identities: server version 16.6, database "orvane", schema
// "public", user "doxal"; relation oids count from 16384 (nodes, edges,
// the user tables, then the views) and stored-function oids from 24576,
// afresh for every statement. Every builder is a pure function of its
// input and fails only when the columnar layer refuses the batch
// ("pg_class batch: {}", "information_schema.tables batch: {}", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/query/sql/functions.hpp"
#include "ov/sqltables/records.hpp"
#include "ov/util/result.hpp"

namespace ov::query::sql {

struct CatalogColumn {
  std::string name;
  std::int32_t type_oid = 25;  // 16, 20, 701 or 25
  std::int32_t attnum = 1;
};

struct CatalogRelation {
  std::string name;
  std::vector<CatalogColumn> columns;
  std::int32_t oid = 16384;
  bool is_view = false;
};

inline constexpr std::int32_t kFirstRelationOid = 16384;
inline constexpr std::int32_t kFirstFunctionOid = 24576;

// The type oid of a columnar type: Boolean 16, integers 20, floats 701,
// everything else 25.
std::int32_t type_oid_of(const DataType& t);
// A relation's columns from its columnar schema (attnum from 1).
std::vector<CatalogColumn> catalog_columns(const Schema& schema);

// 16, 20, 701 or 25 from a SQL type name ("numeric(10,2)" is numeric).
std::int32_t pg_type_oid_for_type_name(std::string_view name);

Result<RecordBatch> build_pg_namespace();
Result<RecordBatch> build_pg_class(const std::vector<CatalogRelation>& relations);
Result<RecordBatch> build_pg_attribute(const std::vector<CatalogRelation>& relations);
Result<RecordBatch> build_pg_type();
Result<RecordBatch> build_pg_index();
Result<RecordBatch> build_pg_proc(const std::vector<ov::sqltables::StoredFunction>& functions);
Result<RecordBatch> build_pg_database();
Result<RecordBatch> build_pg_settings();

Result<RecordBatch> build_information_schema_schemata();
Result<RecordBatch> build_information_schema_tables(const std::vector<CatalogRelation>& relations);
Result<RecordBatch> build_information_schema_columns(const std::vector<CatalogRelation>& relations);
Result<RecordBatch> build_information_schema_views(const std::vector<std::pair<std::string, std::string>>& views);
Result<RecordBatch> build_information_schema_routines(const std::vector<ov::sqltables::StoredFunction>& functions);
Result<RecordBatch> build_information_schema_key_column_usage();
Result<RecordBatch> build_information_schema_table_constraints();

// The version text: "PostgreSQL 16.6 (orvane pgwire) on x86_64-doxal,
// compiled by " and the compiler's short name.
std::string pg_version_text();

// The fourteen session functions (version, current_schema, ...,
// pg_get_indexdef), added to a catalogue in their registration order.
void add_pg_catalog_functions(FunctionCatalog& catalog);

// Removes `pg_catalog.` (any letter case) before a name that is followed
// by "(" (after optional white space), outside string literals, quoted
// identifiers and comments, and only when the qualifier starts a token.
std::string strip_pg_catalog_function_prefix(std::string_view text);

}  // namespace ov::query::sql
