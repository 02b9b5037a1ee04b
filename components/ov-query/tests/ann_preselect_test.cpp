// Vector-index pre-selection: k-NN statements over a table with an index
// definition give the exact nearest rows, and every other shape gives the
// answer it gives without a definition.
#include <gtest/gtest.h>

#include <cmath>

#include "sql/ann/preselect.hpp"
#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

using ov::sqltables::AnnMethod;
using ov::sqltables::VectorMetric;

// Row i holds (i, 1000 - i): well apart, nearest to (q, 1000 - q) by index.
RecordBatch docs(int rows, bool with_odd_rows = false) {
  ArrayBuilder ids(DataType::of(TypeId::Int64));
  ArrayBuilder emb(DataType::list(DataType::of(TypeId::Float32)));
  auto add = [&](std::int64_t id, std::vector<float> v) {
    ids.append_int(id);
    emb.begin_list();
    for (float f : v) emb.item().append_float(f);
    emb.end_list();
  };
  for (int i = 0; i < rows; ++i) add(i, {float(i), float(1000 - i)});
  if (with_odd_rows) {
    add(-1, {0.0f});  // another length
    ids.append_int(-2);
    emb.append_null();
  }
  auto schema = std::make_shared<Schema>(Schema{{{"id", DataType::of(TypeId::Int64), false},
                                                 {"emb", DataType::list(DataType::of(TypeId::Float32)), true}}});
  const std::int64_t n = rows + (with_odd_rows ? 2 : 0);
  return make_record_batch(schema, {ids.finish().value(), emb.finish().value()}, n).value();
}

std::vector<std::int64_t> ids_of(const RecordBatch& b) {
  std::vector<std::int64_t> out;
  for (std::int64_t r = 0; r < b.num_rows; ++r) out.push_back(b.columns[0]->int64_at(r));
  return out;
}

TEST(AnnPreselect, NearestRowsByEachMethodAndMetric) {
  const RecordBatch batch = docs(200, true);
  const std::vector<float> q{50.2f, 949.8f};
  for (auto method : {AnnMethod::Hnsw, AnnMethod::IvfFlat}) {
    SCOPED_TRACE(int(method));
    auto l2 = ann::select_nearest_rows(batch, "EMB", method, VectorMetric::L2, q, 5);
    ASSERT_TRUE(l2);
    EXPECT_EQ(ids_of(*l2), (std::vector<std::int64_t>{50, 51, 49, 52, 48}));
    auto ip = ann::select_nearest_rows(batch, "emb", method, VectorMetric::InnerProduct, q, 3);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->num_rows, 3);
  }
  EXPECT_FALSE(ann::select_nearest_rows(docs(3), "emb", AnnMethod::Hnsw, VectorMetric::L2, q, 5));
  EXPECT_FALSE(ann::select_nearest_rows(batch, "emb", AnnMethod::Hnsw, VectorMetric::L2, q, 0));
  EXPECT_FALSE(ann::select_nearest_rows(batch, "id", AnnMethod::Hnsw, VectorMetric::L2, q, 5));
  EXPECT_FALSE(ann::select_nearest_rows(batch, "nosuch", AnnMethod::Hnsw, VectorMetric::L2, q, 5));
  // A cancelled statement builds no index; it then fails as cancelled.
  for (auto method : {AnnMethod::Hnsw, AnnMethod::IvfFlat})
    EXPECT_FALSE(ann::select_nearest_rows(batch, "emb", method, VectorMetric::L2, q, 5, [] { return true; }));
}

// An HNSW definition for `table`.emb under L2.
ov::sqltables::AnnIndexPlan emb_definition(const std::string& table) {
  ov::sqltables::AnnIndexPlan def;
  def.table = table;
  def.column = "emb";
  def.method = AnnMethod::Hnsw;
  def.metric = VectorMetric::L2;
  def.if_not_exists = false;
  return def;
}

TEST(AnnPreselect, StatementsAnswerAsWithoutTheDefinition) {
  testing::Engine with, without;
  with.user_tables.push_back({"docs", docs(2000, true)});
  without.user_tables = with.user_tables;
  ov::sqltables::AnnIndexPlan def = emb_definition("docs");
  const std::string q = "'[1200.3, -200.3]'";
  const char* statements[] = {
      "SELECT id FROM docs ORDER BY emb <-> %Q LIMIT 5",
      "select ID from DOCS order by EMB <-> %Q limit 5",
      "SELECT id FROM docs ORDER BY emb <-> %Q LIMIT 5 OFFSET 2",
      "SELECT id FROM docs ORDER BY emb <-> %Q DESC LIMIT 5",
      "SELECT id FROM docs WHERE id % 2 = 0 ORDER BY emb <-> %Q LIMIT 5",
      "SELECT DISTINCT id FROM docs ORDER BY id LIMIT 5",
      "SELECT count(*) FROM docs GROUP BY id % 3 ORDER BY 1 LIMIT 5",
      "SELECT id, (SELECT count(*) FROM docs) FROM docs ORDER BY emb <-> %Q LIMIT 5",
      "SELECT id, row_number() OVER () FROM docs ORDER BY emb <-> %Q LIMIT 5",
      "SELECT id FROM docs ORDER BY emb <=> %Q LIMIT 5",
  };
  for (const char* s : statements) {
    std::string sql = s;
    if (auto at = sql.find("%Q"); at != std::string::npos) sql.replace(at, 2, q);
    SCOPED_TRACE(sql);
    for (auto method : {AnnMethod::Hnsw, AnnMethod::IvfFlat}) {
      def.method = method;
      GraphSqlInputs in;
      in.view = with.view;
      in.user_tables = with.user_tables;
      in.ann_indexes = {def};
      auto got = execute_sql_on_graph(std::move(in), sql, new_cancel_flag(), with.options);
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(testing::show_rows(*got), without.rows(sql));
    }
  }
  EXPECT_EQ(without.rows("SELECT id FROM docs ORDER BY emb <-> " + q + " LIMIT 5"),
            "[[1200],[1201],[1199],[1202],[1198]]");
}

TEST(AnnPreselect, NodesWithADefinitionGiveTheExactNearest) {
  // Node properties reach `nodes` as text columns, which the index does not
  // take: the statements run over the whole table and stay exact.
  testing::Engine e;
  for (int i = 0; i < 2000; ++i)
    e.view->view_add_node("v" + std::to_string(i),
                          testing::props({{"emb", Value(ov::types::Array{Value::f64(i), Value::f64(1000 - i)})}}));
  ov::sqltables::AnnIndexPlan def = emb_definition("nodes");
  auto run = [&](const std::string& sql, bool with_def) {
    GraphSqlInputs in;
    in.view = e.view;
    if (with_def) in.ann_indexes = {def};
    auto r = execute_sql_on_graph(std::move(in), sql, new_cancel_flag(), e.options);
    return r.ok() ? testing::show_rows(*r) : r.message();
  };
  const std::string q = "'[700.3, 299.7]'";
  EXPECT_EQ(run("SELECT id FROM NODES ORDER BY emb <-> " + q + " LIMIT 5", true),
            R"([["v700"],["v701"],["v699"],["v702"],["v698"]])");
  for (const char* tail : {" LIMIT 5 OFFSET 2", " DESC LIMIT 5"}) {
    const std::string sql = "SELECT id FROM nodes ORDER BY emb <-> " + q + tail;
    EXPECT_EQ(run(sql, true), run(sql, false)) << sql;
  }
}

}  // namespace
}  // namespace ov::query::sql
