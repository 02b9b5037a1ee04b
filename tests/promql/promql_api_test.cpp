// The parameter forms and result shapes of the PromQL HTTP API.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "ov/tsdb/source.hpp"

#include "server/promql/promql_api.hpp"

namespace {
using namespace ov::server::promql;

TEST(PromqlApiParams, Times) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ns;
  } cases[] = {{"5", 5'000'000'000}, {" 1.5 ", 1'500'000'000}, {"+2", 2'000'000'000}, {"-1", -1'000'000'000},
               {"NaN", 0}, {"1e300", INT64_MAX}, {"-1e300", INT64_MIN}, {"abc", std::nullopt}, {"", std::nullopt},
               {"2024-01-01T00:00:00Z", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_prom_time(c.text);
    if (!c.ns) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), std::string("cannot parse time '") + c.text + "' (expected unix seconds)");
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, *c.ns);
    }
  }
}

TEST(PromqlApiParams, Steps) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ns;
  } cases[] = {{"15", 15'000'000'000}, {"15s", 15'000'000'000}, {"1h30m", 5'400'000'000'000}, {"250ms", 250'000'000},
               {"1d", 86'400'000'000'000}, {"1w", 604'800'000'000'000}, {"0", std::nullopt}, {"-5", std::nullopt},
               {"0s", std::nullopt}, {"5x", std::nullopt}, {"s", std::nullopt}, {"0.0000000001", std::nullopt},
               {"999999999y", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_prom_step(c.text);
    EXPECT_EQ(r.ok() ? std::optional<std::int64_t>(*r) : std::nullopt, c.ns);
  }
}

TEST(PromqlApiReplies, ValuesAndInstantShapes) {
  const struct {
    double v;
    const char* text;
  } values[] = {{1, "1"}, {0.25, "0.25"}, {NAN, "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {1e21, "1000000000000000000000"}};
  for (const auto& c : values) EXPECT_EQ(prom_value_text(c.v), c.text);

  using ov::tsdb::PromqlValue;
  EXPECT_EQ(prom_instant_data(PromqlValue::of_scalar(2), 5'000'000'000),
            R"({"result":[5.0,"2"],"resultType":"scalar"})");
  EXPECT_EQ(prom_instant_data(PromqlValue::of_vector({{{{"__name__", "up"}, {"job", "a"}}, 1}}), 1'500'000'000),
            R"({"result":[{"metric":{"__name__":"up","job":"a"},"value":[1.5,"1"]}],"resultType":"vector"})");
  EXPECT_EQ(prom_matrix_data({{{{"job", "a"}}, {{1'000'000'000, 0.5}, {2'000'000'000, 1}}}}),
            R"({"result":[{"metric":{"job":"a"},"values":[[1.0,"0.5"],[2.0,"1"]]}],"resultType":"matrix"})");
}

}  // namespace

namespace {

// Range queries read each selector once for the window; the answers must
// be those of the evaluator reading the store at every step.
TEST(PromqlApiEval, WindowedRangeQueriesMatchDirectEvaluation) {
  auto dir = std::filesystem::temp_directory_path() / ("ov-promql-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = ov::tsdb::open_series_store_in_dir(dir.string()).value();
  const std::int64_t s = 1'000'000'000'000;  // ns
  for (const char* key : {R"(reqs{job="a"})", R"(reqs{job="b"})", "other"}) {
    std::vector<ov::tsdb::SeriesPoint> pts;
    for (int i = 0; i < 200; ++i) pts.push_back({s + i * 15'000'000'000LL, {double(i * (key[5] == 'a' ? 2 : 3))}});
    ASSERT_TRUE(ov::tsdb::append_batch(store, key, 1, 3'600'000'000'000, {"value"}, pts).ok());
  }
  const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const std::int64_t start = s + 20 * 60'000'000'000LL, end = start + 20 * 60'000'000'000LL, step = 30'000'000'000;
  for (const char* q : {"reqs", "rate(reqs[5m])", "sum(rate(reqs[1m]))", "reqs offset 15m", "max_over_time(reqs[30m])",
                        "reqs{job=~\"a|c\"} + on(job) reqs", "count(other)"}) {
    SCOPED_TRACE(q);
    auto windowed = promql_range(store, q, start, end, step, far);
    ov::tsdb::EvalContext ctx{std::make_shared<ov::tsdb::TsdbSeriesSource>(store), kLookbackNs};
    auto direct = ov::tsdb::eval_promql_range(ctx, *ov::tsdb::parse_promql(q), start, end, step);
    ASSERT_TRUE(windowed.ok()) << windowed.message();
    ASSERT_TRUE(direct.ok()) << direct.message();
    EXPECT_EQ(prom_matrix_data(*windowed), prom_matrix_data(*direct));
    EXPECT_FALSE(windowed->empty());
  }
  auto past = promql_range(store, "reqs", start, end, step, std::chrono::steady_clock::now());
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.message(), "query timed out in query execution");
  std::filesystem::remove_all(dir);
}

}  // namespace
