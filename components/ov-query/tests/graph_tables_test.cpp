// The `nodes` and `edges` batches built from a graph view: column kinds,
// merged types, cell conversions and the edge rows.
#include <gtest/gtest.h>

#include "ov/query/sql/graph_tables.hpp"
#include "ov/query/sql/result.hpp"
#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

using testing::props;
using ov::types::Object;

std::string field_list(const RecordBatch& b) {
  std::string s;
  for (const auto& f : b.schema->fields) s += (s.empty() ? "" : ",") + f.name + ":" + f.type.to_string();
  return s;
}

std::string column_cells(const RecordBatch& b, const std::string& name) {
  auto pos = b.schema->index_of(name);
  if (!pos) return "<no column>";
  std::string s;
  for (std::int64_t r = 0; r < b.num_rows; ++r)
    s += (r ? "," : "") + ov::types::to_json_text(cell_to_json(*b.columns[*pos], r).value(), false);
  return s;
}

TEST(GraphTables, EmptyViewGivesTheFixedColumns) {
  ov::core::GraphView v;
  auto nodes = build_nodes_batch(v).value();
  EXPECT_EQ(field_list(nodes), "id:Utf8,props:Binary");
  EXPECT_EQ(nodes.num_rows, 0);
  auto edges = build_edges_batch(v).value();
  EXPECT_EQ(field_list(edges), "src:Utf8,dst:Utf8,rel:Utf8,props:Binary");
  EXPECT_EQ(edges.num_rows, 0);
}

TEST(GraphTables, PropertyKindsMergeAcrossNodes) {
  struct Case {
    const char* name;
    Value first;
    Value second;
    const char* type;
    const char* cells;
  };
  const Value u_big = Value::u64(std::uint64_t(1) << 63);
  const Case cases[] = {
      {"int and float", Value::i64(5), Value::f64(2.5), "Float64", "5.0,2.5"},
      {"int and text", Value::i64(5), Value("x"), "Utf8", R"("5","x")"},
      {"bool and int", Value(true), Value::i64(1), "Utf8", R"("true","1")"},
      {"only nulls", Value(), Value(), "Utf8", "null,null"},
      {"array", Value(ov::types::Array{Value::i64(1), Value("a")}), Value(), "Utf8", R"("[1,\"a\"]",null)"},
      {"map", Value(Object{{"k", Value::f64(3.0)}}), Value(), "Utf8", R"("{\"k\":3.0}",null)"},
      {"unsigned past the signed range", Value::i64(1), u_big, "Int64", "1,null"},
      {"booleans", Value(false), Value(true), "Boolean", "false,true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov::core::GraphView v;
    v.view_add_node("a", props({{"p", c.first}}));
    v.view_add_node("b", props({{"p", c.second}}));
    auto b = build_nodes_batch(v).value();
    EXPECT_EQ(field_list(b), std::string("id:Utf8,p:") + c.type + ",props:Binary");
    EXPECT_EQ(column_cells(b, "p"), c.cells);
  }
}

TEST(GraphTables, ReservedKeysNonMapsAndColumnOrder) {
  ov::core::GraphView v;
  v.view_add_node("a", props({{"id", Value("other")}, {"props", Value::i64(1)}, {"b", Value::i64(1)}, {"A", Value::i64(2)}}));
  v.view_add_node("n", ov::core::encode_value(Value("not a map")).value());
  v.view_add_node("m", ov::core::Bytes{0xc1});
  auto b = build_nodes_batch(v).value();
  EXPECT_EQ(field_list(b), "id:Utf8,A:Int64,b:Int64,props:Binary");
  EXPECT_EQ(column_cells(b, "id"), R"("a","n","m")");
  EXPECT_EQ(column_cells(b, "b"), "1,null,null");
  EXPECT_EQ(column_cells(b, "props"), "[132,161,65,2,161,98,1,162,105,100,165,111,116,104,101,114,165,112,114,111,112,115,1],"
                                      "[169,110,111,116,32,97,32,109,97,112],[193]");
}

TEST(GraphTables, EdgesCarryTheFirstBlobOfTheirPair) {
  ov::core::GraphView v;
  v.view_add_node("a", props({}));
  v.view_add_node("b", props({}));
  v.view_add_node("c", props({}));
  v.view_add_edge("a", "b", props({{"n", Value::i64(1)}}));
  v.view_add_edge("a", "b", props({{"n", Value::i64(2)}}));
  v.view_add_edge("b", "c", {});
  auto b = build_edges_batch(v).value();
  EXPECT_EQ(column_cells(b, "src"), R"("a","a","b")");
  EXPECT_EQ(column_cells(b, "rel"), R"("a:b","a:b","b:c")");
  EXPECT_EQ(column_cells(b, "props"), "[129,161,110,1],[129,161,110,1],[]");
  v.view_remove_node("b");
  EXPECT_EQ(build_edges_batch(v)->num_rows, 0);
}

}  // namespace
}  // namespace ov::query::sql
