#include "ov/stream/slow_query.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "ov/stream/metrics.hpp"
#include "ov/stream/telemetry.hpp"

namespace ov::stream {
namespace {

TEST(StreamSlowQuery, ThresholdSetting) {
  struct Case {
    std::optional<std::string> raw;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {std::nullopt, 0}, {"", 0},     {"0", 0},        {"-5", 0},          {"1e3", 0},  {"250ms", 0},
      {"2.5", 0},        {"+", 0},    {"250", 250},    {"  250 \t", 250},  {"+250", 250},
      {"18446744073709551615", UINT64_MAX},            {"18446744073709551616", 0}, {"\xff", 0},
  };
  for (const auto& c : cases) {
    auto v = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(parse_slow_query_threshold(v), c.ms) << (c.raw ? *c.raw : "<absent>");
  }
}

TEST(StreamSlowQuery, TextIsCutAfter512CharactersNeverInsideOne) {
  std::string exact(512, 'a');
  EXPECT_EQ(new_slow_query_descriptor("cypher", exact).query, exact);
  std::string longer(513, 'b');
  EXPECT_EQ(new_slow_query_descriptor("cypher", longer).query, std::string(512, 'b') + "\u2026");
  // 600 two-byte characters: 512 characters are 1024 bytes.
  std::string greek;
  for (int i = 0; i < 600; ++i) greek += "\xce\xbb";
  auto d = new_slow_query_descriptor("sql", greek);
  EXPECT_EQ(d.query, greek.substr(0, 1024) + "\u2026");
  std::string mixed = std::string(511, 'x') + "\xf0\x9f\x98\x80";  // 512 characters, the last four bytes long
  EXPECT_EQ(new_slow_query_descriptor("sql", mixed).query, mixed);
}

TEST(StreamSlowQuery, DescriptorPerOperation) {
  struct Case {
    QueryOp op;
    const char* kind;  // nullptr: no descriptor
    const char* query;
    std::optional<std::uint64_t> plan_ops;
  };
  const Case cases[] = {
      {QueryOp::Sql, "sql", "SELECT 1", std::nullopt},
      {QueryOp::CypherQuery, "cypher", "SELECT 1", std::nullopt},
      {QueryOp::GraphQl, "graphql", "SELECT 1", std::nullopt},
      {QueryOp::UnifiedQuery, "unified_query", "<plan>", 4},
      {QueryOp::UnifiedQueryText, "unified_query_text", "SELECT 1", std::nullopt},
      {QueryOp::Sparql, "sparql", "SELECT 1", std::nullopt},
      {QueryOp::Other, nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = slow_query_descriptor(QueryRequestView{c.op, "SELECT 1", 4}, 100);
    if (!c.kind) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, c.kind);
    EXPECT_EQ(d->query, c.query);
    EXPECT_EQ(d->plan_ops, c.plan_ops);
    EXPECT_FALSE(d->cost_estimate);
  }
  EXPECT_FALSE(slow_query_descriptor(QueryRequestView{QueryOp::Sql, "x", 0}, 0));
}

struct Lines {
  std::mutex mu;
  std::string out;
  TelemetryOutputs outputs() {
    return {[this](std::string_view l) {
              std::lock_guard g(mu);
              out += l;
            },
            [](std::string_view) {}};
  }
};

TEST(StreamSlowQuery, MeetsOrExceedsThresholdCountsAndLogs) {
  Lines lines;
  install_telemetry({std::nullopt, std::string("1")}, lines.outputs());
  auto& counter = slow_query_total_metric();
  auto base = counter.value();
  auto unified = new_slow_query_descriptor("unified_query", "<plan>", 3);
  EXPECT_TRUE(record_slow_query(unified, 0, 250'000'000, 250));  // exactly 250.0 ms
  EXPECT_FALSE(record_slow_query(unified, 0, 249'999'000, 250));
  EXPECT_FALSE(record_slow_query(unified, 10, 0, 0));  // threshold off
  EXPECT_EQ(counter.value(), base + 1);
  EXPECT_NE(lines.out.find(" WARN slow query (CONCEPT:OV-OS.observability.slow-query-descriptor) kind=unified_query "
                           "elapsed_ms=250.0 threshold_ms=250 plan_ops=Some(3) cost_estimate=None query=\"<plan>\"\n"),
            std::string::npos)
      << lines.out;

  lines.out.clear();
  auto cypher = new_slow_query_descriptor("cypher", "MATCH (n {name: \"a\\b\"})\nRETURN n");
  EXPECT_TRUE(record_slow_query(cypher, 1, 500'000'000, 1000));
  EXPECT_NE(lines.out.find("kind=cypher elapsed_ms=1500.0 threshold_ms=1000 plan_ops=None cost_estimate=None "
                           "query=\"MATCH (n {name: \\\"a\\\\b\\\"})\\nRETURN n\"\n"),
            std::string::npos)
      << lines.out;
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 1);  // the query's newline is escaped
}

TEST(StreamSlowQuery, CountsEvenWhenWarningsAreFiltered) {
  Lines lines;
  install_telemetry({std::nullopt, std::string("1")}, lines.outputs());
  ov::log::set_min_level(ov::log::Level::Error);
  auto base = slow_query_total_metric().value();
  EXPECT_TRUE(record_slow_query(new_slow_query_descriptor("sql", "SELECT 1"), 5, 0, 1));
  ov::log::set_min_level(ov::log::Level::Info);
  EXPECT_EQ(slow_query_total_metric().value(), base + 1);
  EXPECT_EQ(lines.out, "");
}

}  // namespace
}  // namespace ov::stream
