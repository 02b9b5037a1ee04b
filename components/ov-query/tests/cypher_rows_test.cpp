// Procedure result rows and the values Cypher aggregates read from binding
// rows.
#include "ov/query/cypher/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql_fixture.hpp"

namespace ov::query::cypher {
namespace {

std::string show(const ProcedureValue& v) {
  if (const auto* n = std::get_if<NodeValue>(&v)) return "node " + n->id;
  return ov::types::to_json_text(std::get<Value>(v), false);
}

std::string show(const ProcedureRow& row) {
  std::string s;
  for (const auto& [k, v] : row) s += (s.empty() ? "" : ", ") + k + "=" + show(v);
  return s;
}

TEST(ProcedureRows, ScoresBecomeIntegersFloatsOrNull) {
  const struct {
    double score;
    const char* want;
  } cases[] = {
      {0.25, "0.25"},  {3.0, "3"},        {-2.0, "-2"},       {-0.0, "0"},
      {9.007e15, "9007000000000000.0"}, {1e16, "1e16"}, {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    EXPECT_EQ(show(score_row("a", c.score, "score")), std::string("node=node a, nodeId=node a, score=") + c.want);
  }
  auto rows = score_pairs_to_rows({{"a", 1.5}, {"b", 2}}, "cost");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(show(rows[1]), "node=node b, nodeId=node b, cost=2");
}

TEST(ProcedureRows, CommunitiesCountEmptyGroups) {
  auto rows = community_assignments_to_rows({{"a", "b"}, {}, {"c"}}, "communityId");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(show(rows[0]), "node=node a, nodeId=node a, communityId=0");
  EXPECT_EQ(show(rows[1]), "node=node b, nodeId=node b, communityId=0");
  EXPECT_EQ(show(rows[2]), "node=node c, nodeId=node c, communityId=2");
}

TEST(ProcedureRows, ConfigStrings) {
  ov::types::Object config{{"orientation", Value::i64(1)}, {"similarityMetric", Value("cosine")}};
  EXPECT_EQ(procedure_config_string(config, "similarityMetric"), "cosine");
  EXPECT_EQ(procedure_config_string(config, "orientation"), std::nullopt);
  EXPECT_EQ(procedure_config_string(config, "SimilarityMetric"), std::nullopt);
  EXPECT_EQ(procedure_config_string(std::nullopt, "orientation"), std::nullopt);
}

std::string gather(const std::vector<CypherRow>& rows, const ov::core::GraphView& view, AggregateArgument arg) {
  auto values = aggregate_argument_values(rows, view, std::move(arg));
  std::string s;
  while (auto v = values.next()) s += (s.empty() ? "" : ",") + ov::types::to_json_text(*v, false);
  return s;
}

TEST(AggregateArgumentValues, VariablesAndProperties) {
  auto view = ov::query::sql::testing::small_graph();  // a {name x, score 5}, b {score 2.5}
  const std::vector<CypherRow> rows = {
      {{"n", "a"}},
      {{"n", "b"}, {"@val@n", "3"}},
      {{"n", "a"}, {"@val@n", "not json"}},
      {{"@path@n", "[1,2]"}, {"@val@n", "9"}},
      {},
      {{"n", "missing"}},
  };
  EXPECT_EQ(gather(rows, *view, {"n", std::nullopt}), R"("a",3,[1,2],"missing")");
  EXPECT_EQ(gather(rows, *view, {"n", "score"}), "5,2.5,5");
  EXPECT_EQ(gather(rows, *view, {"n", "name"}), R"("x","x")");
  EXPECT_EQ(gather(rows, *view, {"m", std::nullopt}), "");
}

}  // namespace
}  // namespace ov::query::cypher
