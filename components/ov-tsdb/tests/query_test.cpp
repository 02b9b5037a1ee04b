#include "ov/tsdb/query.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ov::tsdb;

namespace {
std::vector<SeriesPoint> pts(std::vector<std::pair<std::int64_t, double>> v) {
  std::vector<SeriesPoint> out;
  for (auto [t, x] : v) out.push_back({t, {x}});
  return out;
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(TsWindow, WindowsAreRunsOfEqualStarts) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, double>> in;
    std::int64_t width;
    std::vector<std::pair<std::int64_t, std::uint64_t>> want;  // (start, count)
  };
  std::vector<Case> cases = {
      {"basic", {{0, 1}, {5, 1}, {10, 1}, {19, 1}, {20, 1}}, 10, {{0, 2}, {10, 2}, {20, 1}}},
      {"zero width", {{0, 1}}, 0, {}},
      {"negative width", {{0, 1}}, -5, {}},
      {"out of order", {{0, 1}, {10, 1}, {5, 1}}, 10, {{0, 1}, {10, 1}, {0, 1}}},
      {"negative times truncate toward zero", {{-15, 1}, {-5, 1}, {5, 1}}, 10, {{-10, 1}, {0, 2}}},
  };
  for (auto& c : cases) {
    auto rows = ts_window_aggregate(pts(c.in), c.width, TsAgg::Count);
    std::vector<std::pair<std::int64_t, std::uint64_t>> got;
    for (auto& r : rows) got.emplace_back(r.start, r.count);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(TsWindow, Aggregates) {
  auto one = [](std::vector<std::pair<std::int64_t, double>> in, TsAgg a) {
    auto rows = ts_window_aggregate(pts(in), 100, a);
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0).value;
  };
  std::vector<std::pair<std::int64_t, double>> withnan = {{1, kNaN}, {2, 3}, {3, 1}};
  EXPECT_EQ(one(withnan, TsAgg::Min), 1);
  EXPECT_EQ(one(withnan, TsAgg::Max), 3);
  EXPECT_TRUE(std::isnan(one(withnan, TsAgg::Sum)));
  EXPECT_TRUE(std::isnan(one(withnan, TsAgg::Mean)));
  EXPECT_EQ(one(withnan, TsAgg::Count), 3);
  EXPECT_EQ(one({{1, kNaN}}, TsAgg::Min), kInf);
  EXPECT_EQ(one({{1, kNaN}}, TsAgg::Max), -kInf);
  double negzero = one({{1, -0.0}}, TsAgg::Sum);
  EXPECT_TRUE(negzero == 0 && std::signbit(negzero));
  std::vector<std::pair<std::int64_t, double>> four = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  EXPECT_EQ(one(four, TsAgg::Mean), 2.5);
  EXPECT_EQ(one(four, TsAgg::First), 1);
  EXPECT_EQ(one(four, TsAgg::Last), 4);
  // A point without values counts as NaN instead of reading past its values.
  std::vector<SeriesPoint> empty_vals = {{1, {}}, {2, {5.0}}};
  EXPECT_EQ(ts_window_aggregate(empty_vals, 10, TsAgg::Max).at(0).value, 5);

  EXPECT_EQ(parse_ts_agg("AVG").value(), TsAgg::Mean);
  EXPECT_EQ(parse_ts_agg("Count").value(), TsAgg::Count);
  EXPECT_EQ(parse_ts_agg("Median").message(), "unknown aggregate 'median'");
}

TEST(TsGapFill, GridAnchoredAtFrom) {
  auto rows = ts_gap_fill(pts({{10, 1.0}, {25, 2.0}}), 0, 40, 10).value();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].ts, 0);
  EXPECT_FALSE(rows[0].value);
  EXPECT_FALSE(rows[0].filled);
  EXPECT_EQ(rows[1].value, 1.0);
  EXPECT_FALSE(rows[1].filled);
  EXPECT_EQ(rows[2].value, 1.0);
  EXPECT_TRUE(rows[2].filled);
  EXPECT_EQ(rows[3].value, 2.0);
  EXPECT_TRUE(rows[3].filled);
  EXPECT_TRUE(ts_gap_fill(pts({{1, 1}}), 0, 40, 0).value().empty());
  EXPECT_TRUE(ts_gap_fill(pts({{1, 1}}), 5, 5, 1).value().empty());
  // Points before `from` are carried into the first grid time.
  auto early = ts_gap_fill(pts({{-5, 7}}), 0, 10, 5).value();
  EXPECT_EQ(early.at(0).value, 7.0);
  // Near the end of the time range the walk stops instead of wrapping.
  auto edge = ts_gap_fill({}, INT64_MAX - 10, INT64_MAX, 4).value();
  EXPECT_EQ(edge.size(), 3u);
  // A grid too large for memory is refused.
  EXPECT_FALSE(ts_gap_fill({}, 0, INT64_MAX, 1).ok());
}

TEST(TsAsof, MatchesWithTolerance) {
  auto right = pts({{10, 1}, {20, 2}});
  auto left = pts({{5, 0}, {10, 0}, {15, 0}, {25, 0}});
  auto fmt = [](const std::vector<TsAsofRow>& rows) {
    std::vector<std::optional<double>> out;
    for (auto& r : rows) out.push_back(r.right_value);
    return out;
  };
  using O = std::vector<std::optional<double>>;
  EXPECT_EQ(fmt(ts_asof_join(left, right, 5)), (O{std::nullopt, 1.0, 1.0, 2.0}));
  EXPECT_EQ(fmt(ts_asof_join(left, right, 4)), (O{std::nullopt, 1.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(fmt(ts_asof_join(left, right, std::nullopt)), (O{std::nullopt, 1.0, 1.0, 2.0}));
  EXPECT_EQ(fmt(ts_asof_join(left, right, -1)), (O{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(fmt(ts_asof_join(left, {}, std::nullopt)), (O{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(fmt(ts_asof_join(pts({{10, 0}}), pts({{10, 1}, {10, 3}}), std::nullopt)), (O{3.0}));
  // Far-apart times do not overflow the tolerance test.
  EXPECT_EQ(fmt(ts_asof_join(pts({{INT64_MAX, 0}}), pts({{INT64_MIN, 1}}), 5)), (O{std::nullopt}));
}

TEST(TsAlign, StreamsOnTheUnionOfTimes) {
  TsStream a{"a", {{TsCell(std::string("x")), 0}, {TsCell(std::string("y")), 10}}};
  TsStream b{"b", {{TsCell(std::string("z")), 5}}};
  auto show = [](const std::vector<TsAlignedRow>& rows) {
    std::string out;
    for (auto& r : rows) {
      out += std::to_string(r.ts) + ":";
      for (auto& c : r.cells) out += c ? std::get<std::string>(*c) : std::string("-");
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(show(ts_align_streams({a, b}, 5)), "0:x- 5:xz 10:yz ");
  EXPECT_EQ(show(ts_align_streams({a, b}, 4)), "0:x- 5:-z 10:y- ");
  EXPECT_TRUE(ts_align_streams({}, std::nullopt).empty());
  EXPECT_TRUE(ts_align_streams({TsStream{"e", {}}}, std::nullopt).empty());
  EXPECT_EQ(show(ts_align_streams({a, TsStream{"e", {}}}, std::nullopt)), "0:x- 10:y- ");
}
