// The PostgreSQL catalogues as SQL sees them: pg_catalog and
// information_schema over the session's tables, views and functions, the
// session functions, type names, and the pg_catalog qualifier.
#include <gtest/gtest.h>

#include "ov/query/sql/catalog.hpp"
#include "ov/query/sql/const_functions.hpp"
#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

using testing::Engine;
using ov::sqltables::FunctionArg;
using ov::sqltables::FunctionLanguage;
using ov::sqltables::FunctionReturns;
using ov::sqltables::StoredFunction;

// A user table t (k int, v text, on bool, f float, ts timestamp), a view
// over it, a view that cannot bind, and two stored functions.
Engine catalog_engine() {
  Engine e;
  auto schema = std::make_shared<Schema>(Schema{{{"k", DataType::of(TypeId::Int64), true},
                                                 {"v", DataType::of(TypeId::Utf8), true},
                                                 {"on", DataType::of(TypeId::Boolean), true},
                                                 {"f", DataType::of(TypeId::Float64), true},
                                                 {"ts", DataType::of(TypeId::Int64), true}}});  // as the store lays out Timestamp
  e.user_tables.push_back({"t", empty_batch(schema)});
  e.views = {{"big", "SELECT k, v FROM t WHERE k > 1"}, {"broken", "SELECT nope FROM t"}, {"after", "SELECT count(*) AS n FROM big"}};
  e.functions = {StoredFunction{"double_it", {FunctionArg{"x", "int"}}, FunctionReturns::make_Scalar("Integer"),
                                "SELECT x * 2", FunctionLanguage::Sql},
                 StoredFunction{"rows_of", {}, FunctionReturns::make_SetOf("record"), "SELECT 1",
                                FunctionLanguage::PlPgSql}};
  return e;
}

struct Case {
  const char* sql;
  const char* expected;
};

TEST(Catalog, TablesDescribeTheSession) {
  const Engine e = catalog_engine();
  const Case cases[] = {
      {"SELECT oid, relname, relkind, relnatts FROM pg_class ORDER BY oid",
       R"([[16384,"nodes","r",4],[16385,"edges","r",4],[16386,"t","r",5],[16387,"big","v",2],[16388,"broken","v",0],[16389,"after","v",1]])"},
      {"SELECT a.attname, a.atttypid, a.attnum FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
       "WHERE c.relname = 't' ORDER BY a.attnum",
       R"([["k",20,1],["v",25,2],["on",16,3],["f",701,4],["ts",20,5]])"},
      {"SELECT count(*) FROM pg_type", "[[13]]"},
      {"SELECT typname, typlen FROM pg_type WHERE oid IN (25, 19, 1021) ORDER BY oid", R"([["name",-1],["text",-1],["_float4",-1]])"},
      {"SELECT nspname FROM pg_namespace ORDER BY oid", R"([["pg_catalog"],["information_schema"],["public"]])"},
      {"SELECT count(*) FROM pg_index", "[[0]]"},
      {"SELECT oid, proname, prorettype, pronargs, proretset FROM pg_proc ORDER BY oid",
       R"([[24576,"double_it",20,1,false],[24577,"rows_of",25,0,true]])"},
      {"SELECT datname, encoding FROM pg_catalog.pg_database", R"([["orvane",6]])"},
      {"SELECT name, setting, unit, short_desc FROM pg_settings WHERE name = 'DateStyle'", R"([["DateStyle","ISO, MDY",null,""]])"},
      {"SELECT table_name, table_type FROM information_schema.tables ORDER BY table_name",
       R"([["after","VIEW"],["big","VIEW"],["broken","VIEW"],["edges","BASE TABLE"],["nodes","BASE TABLE"],["t","BASE TABLE"]])"},
      {"SELECT column_name, ordinal_position, is_nullable, data_type, udt_name FROM information_schema.columns "
       "WHERE table_name = 't' ORDER BY 2",
       R"([["k",1,"YES","bigint","int8"],["v",2,"YES","text","text"],["on",3,"YES","boolean","bool"],)"
       R"(["f",4,"YES","double precision","float8"],["ts",5,"YES","bigint","int8"]])"},
      {"SELECT table_name, view_definition, check_option FROM information_schema.views ORDER BY 1 LIMIT 1",
       R"([["after","SELECT count(*) AS n FROM big","NONE"]])"},
      {"SELECT routine_name, data_type, external_language FROM information_schema.routines ORDER BY 1",
       R"([["double_it","bigint","SQL"],["rows_of","record","SQL"]])"},
      {"SELECT schema_name, schema_owner FROM information_schema.schemata",
       R"([["public","doxal"],["pg_catalog","doxal"],["information_schema","doxal"]])"},
      {"SELECT count(*) FROM information_schema.key_column_usage, information_schema.table_constraints", "[[0]]"},
      {"SELECT * FROM big", "[]"},
      {"SELECT n FROM after", "[[0]]"},
      {"SELECT * FROM broken", "error: sql: relation \"broken\" does not exist"},
      {"SELECT * FROM pg_catalog.pg_nothing", "error: sql: relation \"pg_catalog.pg_nothing\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(e.rows(c.sql), c.expected);
  }
}

TEST(Catalog, ViewsSeeOnlyTheViewsBeforeThemAndNoCatalogue) {
  Engine e;
  e.views = {{"first", "SELECT n FROM second"}, {"second", "SELECT 1 AS n"}, {"third", "SELECT n FROM second"},
             {"cat", "SELECT relname FROM pg_class"}, {"ver", "SELECT version()"}, {"nodes", "SELECT 1"}};
  EXPECT_EQ(e.rows("SELECT * FROM first"), "error: sql: relation \"first\" does not exist");
  EXPECT_EQ(e.rows("SELECT * FROM third"), "[[1]]");
  EXPECT_EQ(e.rows("SELECT * FROM cat"), "error: sql: relation \"cat\" does not exist");
  EXPECT_EQ(e.rows("SELECT * FROM ver"), "error: sql: relation \"ver\" does not exist");
  EXPECT_EQ(e.rows("SELECT count(*) FROM nodes"), "[[2]]");
  EXPECT_EQ(e.rows("SELECT relname, relnatts FROM pg_class WHERE relkind = 'v' ORDER BY oid"),
            R"([["first",0],["second",1],["third",1],["cat",0],["ver",0],["nodes",1]])");
}

TEST(Catalog, SessionFunctions) {
  const Engine e;
  const Case cases[] = {
      {"SELECT current_schema(), current_database(), current_user, session_user, \"current_user\"()",
       R"([["public","orvane","doxal","doxal","doxal"]])"},
      {"SELECT obj_description(oid, 'pg_class'), col_description(1, 2), shobj_description(1, 'x') FROM pg_class",
       "[[null,null,null],[null,null,null]]"},
      {"SELECT pg_get_expr(1, 2), pg_get_constraintdef(1), pg_get_indexdef(), pg_get_userbyid(99)", R"([["","","","doxal"]])"},
      {"SELECT pg_table_is_visible(), pg_table_is_visible(NULL), pg_table_is_visible(424242)", "[[true,true,true]]"},
      {"SELECT format_type(23, NULL), format_type(1043, -1), format_type(99999, NULL), format_type(NULL, NULL), "
       "format_type('abc'), format_type('1114'), format_type(700.0)",
       R"([["int4","varchar","text","text","text","timestamp","float4"]])"},
      {"SELECT format_type()", "error: sql: function format_type() does not exist"},
      {"SELECT version(1)", "error: sql: function version(bigint) does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(e.rows(c.sql), c.expected);
  }
  EXPECT_EQ(pg_version_text().rfind("PostgreSQL 16.6 (orvane pgwire) on x86_64-doxal, compiled by ", 0), 0u);
}

TEST(Catalog, TypeNamesToOids) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"", 25},          {"   ", 25},        {"(1)", 25},        {"INT8(3)", 20},     {"int 4", 25},
      {"Integer", 20},   {"bigint", 20},     {"long", 20},       {"bool", 16},        {"BOOLEAN", 16},
      {"FLOAT4", 701},   {" Double Precision ", 701}, {"numeric(10,2)", 25}, {"varchar(20)", 25}, {"text", 25}};
  for (const auto& [name, oid] : cases) EXPECT_EQ(pg_type_oid_for_type_name(name), oid) << name;
  EXPECT_EQ(type_oid_of(DataType::of(TypeId::Int32)), 20);
  EXPECT_EQ(type_oid_of(DataType::of(TypeId::Float32)), 701);
  EXPECT_EQ(type_oid_of(DataType::list(DataType::of(TypeId::Float32))), 25);
  EXPECT_EQ(type_oid_of(DataType::of(TypeId::Timestamp)), 25);
}

TEST(Catalog, StripsTheQualifierOnlyBeforeACall) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT pg_catalog.version()", "SELECT version()"},
      {"select PG_CATALOG.Format_Type (23, -1)", "select Format_Type (23, -1)"},
      {"SELECT * FROM pg_catalog.pg_class", "SELECT * FROM pg_catalog.pg_class"},
      {"SELECT pg_catalog.version", "SELECT pg_catalog.version"},
      {"SELECT pg_catalog.\"version\"()", "SELECT pg_catalog.\"version\"()"},
      {"SELECT 'pg_catalog.now()'", "SELECT 'pg_catalog.now()'"},
      {"SELECT mypg_catalog.f(1)", "SELECT mypg_catalog.f(1)"},
      {"SELECT \"pg_catalog\".f(1)", "SELECT \"pg_catalog\".f(1)"},
      {"SELECT pg_catalog.f\t(1), pg_catalog.g\n(2) -- pg_catalog.h()", "SELECT f\t(1), g\n(2) -- pg_catalog.h()"},
      {"pg_catalog.", "pg_catalog."},
      {"SELECT 'unterminated pg_catalog.f(", "SELECT 'unterminated pg_catalog.f("},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_pg_catalog_function_prefix(in), out) << in;
  EXPECT_EQ(Engine{}.rows("SELECT pg_catalog.upper('a'), PG_CATALOG.length('ab')"), R"([["A",2]])");
}

}  // namespace
}  // namespace ov::query::sql
