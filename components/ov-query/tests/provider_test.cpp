// Equality pre-selection from lazily built column indexes, and how the
// planner uses it through SQL.
#include <gtest/gtest.h>

#include <cmath>

#include "sql/provider.hpp"
#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

// Columns k (Int64), f (Float64), s (Utf8), b (Boolean), x (Binary); rows
// (1, 1.0, "a", true), (2, 0.5, "b", false), (1, 2.0, "a", true).
RecordBatch sample() {
  auto schema = std::make_shared<Schema>(Schema{{{"k", DataType::of(TypeId::Int64), true},
                                                 {"f", DataType::of(TypeId::Float64), true},
                                                 {"s", DataType::of(TypeId::Utf8), true},
                                                 {"b", DataType::of(TypeId::Boolean), true},
                                                 {"x", DataType::of(TypeId::Binary), true}}});
  ArrayBuilder k(DataType::of(TypeId::Int64)), f(DataType::of(TypeId::Float64)), s(DataType::of(TypeId::Utf8)),
      b(DataType::of(TypeId::Boolean)), x(DataType::of(TypeId::Binary));
  const std::int64_t ks[] = {1, 2, 1};
  const double fs[] = {1.0, 0.5, 2.0};
  const char* ss[] = {"a", "b", "a"};
  const bool bs[] = {true, false, true};
  for (int i = 0; i < 3; ++i) {
    k.append_int(ks[i]);
    f.append_float(fs[i]);
    s.append_bytes(ss[i]);
    b.append_bool(bs[i]);
    x.append_bytes("z");
  }
  return make_record_batch(schema, {k.finish().value(), f.finish().value(), s.finish().value(), b.finish().value(),
                                    x.finish().value()},
                           3)
      .value();
}

using Rows = std::optional<BatchTableProvider::RowList>;
Rows rows(std::initializer_list<std::uint32_t> r) { return BatchTableProvider::RowList(r); }

TEST(Provider, LookupsByValueText) {
  BatchTableProvider p(sample(), {});
  const struct {
    std::size_t column;
    std::string text;
    Rows want;
  } cases[] = {
      {0, "1", rows({0, 2})},
      {1, "1", rows({0})},  // 1.0 is indexed as "1"
      {1, float_index_text(double(0.5f)), rows({1})},
      {2, "a", rows({0, 2})},
      {3, "false", rows({1})},
      {2, "zz", rows({})},
      {4, "z", std::nullopt},  // Binary is not indexable
  };
  // The first lookup of a column passes over it, the next ones use its index.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(p.lookup_rows(c.column, c.text), c.want);
    }
  EXPECT_EQ(p.index_count(), 4u);
  EXPECT_EQ(p.preselect({{0, "1"}, {1, "2"}}), rows({2}));
  EXPECT_EQ(p.preselect({{0, "1"}, {0, "2"}}), rows({}));
}

TEST(Provider, CapAndConfiguredColumns) {
  BatchTableProvider capped(sample(), {1, {}});
  EXPECT_EQ(capped.lookup_rows(0, "1"), rows({0, 2}));
  EXPECT_EQ(capped.lookup_rows(0, "1"), rows({0, 2}));
  EXPECT_EQ(capped.index_count(), 1u);
  EXPECT_EQ(capped.lookup_rows(2, "a"), rows({0, 2}));  // a pass over the column
  EXPECT_EQ(capped.lookup_rows(2, "a"), std::nullopt);  // cap reached: whole batch
  EXPECT_EQ(capped.preselect({{0, "1"}, {2, "a"}}), std::nullopt);

  BatchTableProvider configured(sample(), {32, {"s", "missing", "k"}});
  EXPECT_EQ(configured.lookup_rows(3, "true"), rows({0, 2}));
  EXPECT_EQ(configured.index_count(), 2u);  // s and k at the first lookup
  EXPECT_EQ(configured.lookup_rows(3, "true"), rows({0, 2}));
  EXPECT_EQ(configured.index_count(), 3u);  // then b

  BatchTableProvider two_of_three(sample(), {2, {"s", "k", "f"}});
  EXPECT_EQ(two_of_three.lookup_rows(0, "2"), rows({1}));
  EXPECT_EQ(two_of_three.index_count(), 2u);
  EXPECT_EQ(two_of_three.lookup_rows(1, "1"), rows({0}));
  EXPECT_EQ(two_of_three.lookup_rows(1, "1"), std::nullopt);
}

TEST(Provider, FloatTexts) {
  for (auto [v, t] : {std::pair<double, const char*>{1.0, "1"}, {0.5, "0.5"}, {-2.25, "-2.25"}, {1e20, "100000000000000000000"},
                      {std::nan(""), "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {0.0, "0"}})
    EXPECT_EQ(float_index_text(v), t) << t;
}

TEST(Provider, SqlResultsAgreeWithAndWithoutPreSelection) {
  testing::Engine indexed, scanned;
  scanned.options.max_indexed_properties = 1;
  scanned.options.indexed_properties = {"props"};  // not indexable: nothing is built
  for (auto* e : {&indexed, &scanned})
    for (int i = 0; i < 50; ++i)
      e->view->view_add_node("n" + std::to_string(i), testing::props({{"g", Value::i64(i % 5)}, {"t", Value(i % 2 == 0)}}));
  for (const char* q : {"SELECT count(*) FROM nodes WHERE g = 3", "SELECT count(*) FROM nodes WHERE 3 = g AND t = false",
                        "SELECT count(*) FROM nodes a JOIN nodes b ON a.g = b.g", "SELECT count(*) FROM nodes WHERE g = 3.0",
                        "SELECT count(*) FROM nodes WHERE g = 9", "SELECT count(*) FROM nodes WHERE g = NULL",
                        "SELECT count(*) FROM nodes WHERE g IN (1, 2)", "SELECT id FROM nodes WHERE id = 'n7'"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(indexed.rows(q), scanned.rows(q));
  }
  EXPECT_EQ(indexed.rows("SELECT count(*) FROM nodes a JOIN nodes b ON a.g = b.g"), "[[500]]");
}

}  // namespace
}  // namespace ov::query::sql
