// The extension call shapes: cypher() statements, vector-index statements
// and create_hypertable, and Cypher rows turned into typed SQL rows.
#include "ov/query/sql/pgfamily.hpp"

#include <gtest/gtest.h>

#include "ov/codec/msgpack.hpp"
#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

TEST(CypherTableCall, RecognisedShapes) {
  auto a = parse_cypher_table_call("SELECT * FROM cypher('g', $$MATCH (n) RETURN n.name$$) AS (name text);");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->graph, "g");
  EXPECT_EQ(a->query, "MATCH (n) RETURN n.name");
  EXPECT_EQ(a->columns, (std::vector<CypherColumnDef>{{"name", "text"}}));
  EXPECT_FALSE(a->projection);

  auto b = parse_cypher_table_call(
      "select Name from CYPHER ( 'it''s' , $q$ MATCH (n) RETURN n $q$ ) as (name text, age int)");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->graph, "it's");
  EXPECT_EQ(b->query, "MATCH (n) RETURN n");
  EXPECT_EQ(b->projection, (std::vector<std::string>{"Name"}));
  EXPECT_EQ(cypher_table_columns(*b), (std::vector<SqlColumn>{{"name", SqlValueKind::Text}}));

  auto c = parse_cypher_table_call("SELECT count(*) FROM cypher('', $$RETURN 1$$) AS (a varchar(20), b double precision, c)");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->projection);  // an expression: every AS column
  EXPECT_EQ(c->graph, "");
  EXPECT_EQ(cypher_table_columns(*c), (std::vector<SqlColumn>{{"a", SqlValueKind::Text},
                                                                {"b", SqlValueKind::Float},
                                                                {"c", SqlValueKind::Text}}));
  EXPECT_EQ(c->columns[2].type_name, "agtype");

  for (const char* not_a_call : {
           "SELECT\nFROM cypher('g', $$RETURN 1$$) AS (a int)",
           "SELECT * FROM cypher('g', $$RETURN 1) AS (a int)",
           "SELECT * FROM cypher('g', $$RETURN 1$$)",
           "SELECT * FROM cypher('g', $$RETURN 1$$) AS ()",
           "SELECT * FROM nodes",
       }) {
    SCOPED_TRACE(not_a_call);
    EXPECT_FALSE(parse_cypher_table_call(not_a_call));
  }
}

std::vector<std::uint8_t> row(const std::function<void(ov::codec::Writer&)>& fill) {
  ov::codec::Writer w;
  fill(w);
  return std::vector<std::uint8_t>(w.bytes().begin(), w.bytes().end());
}

TEST(CypherTableCall, RowsTakeTheKindsOfTheAsList) {
  cypher::CypherResultSet rs;
  rs.rows.push_back(row([](auto& w) { w.write_array_header(2), w.write_int(5), w.write_str("x"); }));
  rs.rows.push_back(row([](auto& w) { w.write_array_header(2), w.write_str("7"), w.write_int(3); }));
  rs.rows.push_back(row([](auto& w) { w.write_array_header(1), w.write_f64(1.9); }));
  const std::vector<CypherColumnDef> cols{{"n", "int"}, {"s", "text"}};
  auto r = decode_cypher_table_rows(rs, cols, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(testing::show_rows(*r), R"([[5,"x"],[7,"3"],[1,null]])");

  auto p = decode_cypher_table_rows(rs, cols, std::vector<std::string>{"S", "n", "s"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(testing::show_columns(*p), "s,n,s");

  cypher::CypherResultSet odd;
  odd.rows.push_back(row([](auto& w) {
    w.write_array_header(4), w.write_uint(UINT64_MAX), w.write_str("12a"), w.write_str("inf"), w.write_str("TRUE");
  }));
  auto k = decode_cypher_table_rows(odd, {{"a", "bigint"}, {"b", "integer"}, {"c", "float8"}, {"d", "bool"}},
                                    std::nullopt);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(testing::show_rows(*k), R"([[9223372036854775807,"12a",null,"TRUE"]])");

  EXPECT_EQ(decode_cypher_table_rows(rs, cols, std::vector<std::string>{"zz"}).message(),
            "cypher(): projected column `zz` not in AS list");
  cypher::CypherResultSet bad;
  bad.rows.push_back({0xc1});
  EXPECT_TRUE(decode_cypher_table_rows(bad, cols, std::nullopt).message().starts_with("cypher(): decode row: "));
}

TEST(AnnIndexStatement, Recognised) {
  using ov::sqltables::AnnMethod;
  using ov::sqltables::VectorMetric;
  auto a = parse_create_ann_index("CREATE INDEX ON items USING hnsw (embedding)");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->name);
  EXPECT_EQ(a->table, "items");
  EXPECT_EQ(a->column, "embedding");
  EXPECT_EQ(a->method, AnnMethod::Hnsw);
  EXPECT_EQ(a->metric, VectorMetric::L2);
  EXPECT_FALSE(a->if_not_exists);

  auto b = parse_create_ann_index(
      "create index concurrently if not exists idx on items using IVFFLAT (embedding vector_cosine_ops) with (lists = "
      "100);");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "idx");
  EXPECT_EQ(b->method, AnnMethod::IvfFlat);
  EXPECT_EQ(b->metric, VectorMetric::Cosine);
  EXPECT_TRUE(b->if_not_exists);
  EXPECT_EQ(parse_create_ann_index("CREATE INDEX i ON t USING hnsw (v vector_ip_ops)")->metric,
            VectorMetric::InnerProduct);
  EXPECT_EQ(parse_create_ann_index("CREATE INDEX i ON t USING hnsw (v vector_l2_opz)")->metric, VectorMetric::L2);

  for (const char* other : {"CREATE INDEX idx ON items USING btree (embedding)",
                            "CREATE INDEX idx ON items USING hnsw (embedding vector_ip_ops extra)",
                            "CREATE INDEX IF EXISTS idx ON items USING hnsw (embedding)", "CREATE TABLE t (a int)"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parse_create_ann_index(other));
  }
}

TEST(Hypertable, FirstTwoQuotedArguments) {
  EXPECT_EQ(match_create_hypertable("SELECT create_hypertable('metrics', 'ts')"),
            std::make_pair(std::string("metrics"), std::string("ts")));
  EXPECT_EQ(match_create_hypertable("SELECT public.CREATE_HYPERTABLE(1, 'metrics', chunk => 'ts')"),
            std::make_pair(std::string("metrics"), std::string("ts")));
  for (const char* other : {"SELECT create_hypertable('metrics')", "SELECT create_hypertable('metrics', 'ts') AS h",
                            "SELECT create_hypertable('metrics', 'ts') FROM t", "SELECT 1"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(match_create_hypertable(other));
  }
}

}  // namespace
}  // namespace ov::query::sql
