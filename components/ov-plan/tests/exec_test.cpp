#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "fixture.hpp"
#include "ov/plan/options.hpp"
#include "ov/plan/uql.hpp"

using namespace ov::plan;
using namespace ov::plan::test;

namespace {

// One planner option set from its setting text for the scope of a test.
struct OptionsGuard {
  PlanOptions saved = plan_options();
  OptionsGuard(std::string_view setting, const char* v) {
    PlanOptions o = saved;
    const auto text = v ? std::optional<std::string_view>(v) : std::nullopt;
    if (setting == "ORVANE_COST_OPT") o.cost_opt = cost_opt_from(text);
    else o.federation_allow = federation_allow_from(text);
    set_plan_options(std::move(o));
  }
  ~OptionsGuard() { set_plan_options(saved); }
};

// People and documents with a few typed edges.
Fixture people() {
  Fixture f;
  f.node("alice", {{"type", Value("Person")}, {"age", Value::u64(30)}, {"name", Value("Alice")}});
  f.node("bob", {{"type", Value("Person")}, {"age", Value::u64(25)}, {"name", Value("O'Brien")}});
  f.node("carol", {{"type", Value("Person")}, {"age", Value::f64(41.5)}, {"tags", Value(ov::types::Array{Value("x"), Value("y")})}});
  f.node("d1", {{"type", Value("Doc")}, {"year", Value::u64(2021)}, {"lang", Value("en")}});
  f.node("d2", {{"type", Value("Doc")}, {"year", Value::u64(2019)}, {"lang", Value("fr")}});
  f.node("n1", {{"type", Value::u64(7)}});
  f.edge("alice", "bob", "KNOWS");
  f.edge("bob", "carol", "KNOWS");
  f.edge("alice", "d1", "WROTE");
  f.edge("carol", "d1", "WROTE");
  f.edge("bob", "d1", "CITES");
  return f;
}

Rows run(const Fixture& f, std::vector<Op> ops) {
  OptionsGuard g("ORVANE_COST_OPT", "0");
  auto r = run_plan(Plan{std::move(ops)}, f.ctx);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : Rows{};
}

std::string run_uql(const Fixture& f, const std::string& q) {
  auto p = parse_uql(q);
  if (auto* e = std::get_if<UqlParseError>(&p)) return "PARSE " + e->message;
  auto r = run_plan(std::get<Plan>(p), f.ctx);
  if (!r) return "ERR " + r.error().message;
  return ids_text(*r);
}

}  // namespace

TEST(PlanRowUtils, FirstOccurrenceAndOrder) {
  auto r = ids_to_rows({"a", "b", "a"});
  EXPECT_EQ(ids_text(r), "a,b");
  EXPECT_FALSE(r[0].score);
  auto s = scored_to_rows({{"a", 0.5f}, {"a", 0.9f}});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(*s[0].score, 0.5f);
  Rows dup{{"a", 1.0f}, {"b", std::nullopt}, {"a", 2.0f}};
  auto kept = retain_rows_in(dup, {"a"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(*kept[1].score, 2.0f);
  EXPECT_TRUE(dedup_by_string_key({}).empty());
  EXPECT_EQ(dedup_by_string_key(dup).size(), 2u);
}

TEST(PlanOperators, ScanAndFilter) {
  auto f = people();
  EXPECT_EQ(sorted_ids(run(f, {Op::make_Scan({"Person"})})), "alice,bob,carol");
  EXPECT_EQ(ids_text(run(f, {Op::make_Scan({"person"})})), "");
  EXPECT_EQ(ids_text(run(f, {Op::make_Scan({"7"})})), "");  // numeric type never matches
  struct Case {
    std::vector<Pred> preds;
    std::string want;
  } cases[] = {
      {{Pred::make_GtNum({"age", 26})}, "alice,carol"},
      {{Pred::make_LtNum({"age", 30})}, "bob"},
      {{Pred::make_Eq({"age", "30"})}, "alice"},
      {{Pred::make_Eq({"name", "O'Brien"})}, "bob"},
      {{Pred::make_Eq({"age", "41.5"})}, "carol"},
      {{Pred::make_GtNum({"age", 20}), Pred::make_LtNum({"age", 40})}, "alice,bob"},
      {{Pred::make_Eq({"missing", "x"})}, ""},
      {{Pred::make_JsonPath({"$.tags", JsonPathOp::make_Contains({ov::codec::Json::array()})})}, "carol"},
      {{Pred::make_JsonPath({"$.tags[1]", JsonPathOp::make_Eq({ov::codec::Json::string("y")})})}, "carol"},
      {{Pred::make_JsonPath({"$.age", JsonPathOp::make_Eq({ov::codec::Json::string("30")})})}, "alice"},
      {{Pred::make_JsonPath({"$.name", JsonPathOp::make_Exists()})}, "alice,bob"},
      {{Pred::make_JsonPath({"not a path", JsonPathOp::make_Exists()})}, ""},
  };
  for (auto& c : cases) {
    auto got = run(f, {Op::make_Scan({"Person"}), Op::make_Filter({c.preds})});
    EXPECT_EQ(sorted_ids(got), c.want) << op_debug_text(Op::make_Filter({c.preds}));
  }
  // First operator: the whole graph; an empty predicate list keeps every node.
  EXPECT_EQ(run(f, {Op::make_Filter({{}})}).size(), 6u);
  EXPECT_EQ(sorted_ids(run(f, {Op::make_Filter({{Pred::make_GtNum({"year", 2020})}})})), "d1");
  // Incoming ids that are not nodes are dropped; order and scores are kept.
  Rows in{{"bob", 0.3f}, {"ghost", 0.9f}, {"alice", 0.1f}};
  auto r = execute_op(Op::make_Filter({{}}), in, f.ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_text(*r), "bob,alice");
  EXPECT_EQ(*(*r)[0].score, 0.3f);
}

TEST(PlanOperators, FilterSqlQuoting) {
  // Quotes, backslashes and NUL in names, values and ids cannot leave their quotes.
  std::string nul_name("a\0b", 3);
  std::vector<Pred> preds{Pred::make_Eq({"we\"ird\\", "it's \\ x"}), Pred::make_GtNum({nul_name, 3.0}),
                          Pred::make_LtNum({"n", 1e21})};
  Rows in{{"id'); DROP TABLE nodes; --", std::nullopt}, {std::string("z\0'", 3), std::nullopt}};
  EXPECT_EQ(filter_sql_text(preds, in),
            "SELECT \"id\" FROM \"nodes\" WHERE \"we\"\"ird\\\" = 'it''s \\ x' AND \"ab\" > 3 AND "
            "\"n\" < 1000000000000000000000 AND \"id\" IN ('id''); DROP TABLE nodes; --', 'z''')");
  EXPECT_EQ(filter_sql_text({}, {}), "SELECT \"id\" FROM \"nodes\" WHERE 1 = 1");
  EXPECT_EQ(filter_sql_text({Pred::make_GtNum({"x", 0.1})}, {}), "SELECT \"id\" FROM \"nodes\" WHERE \"x\" > 0.1");
}

TEST(PlanOperators, FilterSpatial) {
  Fixture f;
  f.node("p_in", {{"type", Value("Place")}, {"geometry", Value("SRID=4326;POINT(1 1)")}});
  f.node("p_out", {{"type", Value("Place")}, {"geometry", Value("POINT(5 5)")}});
  f.node("p_edge", {{"type", Value("Place")}, {"geometry", Value("POINT(3 0)")}});
  f.node("p_bad", {{"type", Value("Place")}, {"geometry", Value("POINT(")}});
  const std::string sq = "POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))";
  struct Case {
    Pred pred;
    std::string want;
  } cases[] = {
      {Pred::make_SpatialWithin({"geometry", sq}), "p_in"},
      {Pred::make_SpatialCovers({"geometry", sq}), ""},
      {Pred::make_SpatialDWithin({"geometry", "POINT(0 0)", 3.0}), "p_edge,p_in"},
      {Pred::make_SpatialEquals({"geometry", " POINT(1 1) "}), "p_in"},
      {Pred::make_SpatialDisjoint({"geometry", sq}), "p_edge,p_out"},
  };
  for (auto& c : cases) {
    auto got = run(f, {Op::make_Scan({"Place"}), Op::make_Filter({{c.pred}})});
    EXPECT_EQ(sorted_ids(got), c.want) << op_debug_text(Op::make_Filter({{c.pred}}));
  }
  // A malformed predicate geometry fails even on an empty working set.
  auto r = execute_op(Op::make_Filter({{Pred::make_SpatialWithin({"geometry", "NOPE(1"})}}), {}, f.ctx);
  EXPECT_FALSE(r.ok());
}

TEST(PlanOperators, Traverse) {
  Fixture f;
  for (auto id : {"A", "B", "C", "D", "E"}) f.node(id, {{"type", Value("N")}});
  f.edge("A", "B", "T");
  f.edge("B", "C", "T");
  f.edge("C", "D", "T");
  f.edge("A", "E", "U");
  f.edge_props("E", "A", {{"relationship", Value("U")}, {"type", Value("T")}});
  struct Case {
    std::vector<std::string> seeds;
    std::uint64_t min, max;
    std::string want;
  } cases[] = {
      {{"A"}, 1, 1, "B"},
      {{"A"}, 2, 3, "C,D"},
      {{"A"}, 0, 10, "B,C,D"},
      {{"A"}, 3, 1, ""},
      {{"A"}, 1, 0, ""},
      {{}, 1, 3, ""},
      {{"ghost"}, 1, 3, ""},
      {{"E"}, 1, 5, ""},  // "relationship" U wins over "type" T
      {{"B"}, 1, UINT64_MAX, "C,D"},  // huge bound stops when the frontier empties
  };
  for (auto& c : cases) {
    auto r = execute_op(Op::make_Traverse({"T", c.min, c.max}), rows_of(c.seeds), f.ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ids_text(*r), c.want) << c.min << ".." << c.max;
  }
  // A self-loop brings the seed back; parallel edges of two types both count.
  Fixture g;
  g.node("A", {});
  g.node("B", {});
  g.edge("A", "A", "T");
  g.edge("A", "B", "U");
  g.edge("A", "B", "T");
  auto r = execute_op(Op::make_Traverse({"T", 1, 1}), rows_of({"A"}), g.ctx);
  EXPECT_EQ(sorted_ids(*r), "A,B");
  // Only outgoing edges count.
  auto back = execute_op(Op::make_Traverse({"U", 1, 1}), rows_of({"B"}), g.ctx);
  EXPECT_EQ(ids_text(*back), "");
}

TEST(PlanOperators, Ranking) {
  Fixture f;
  for (auto id : {"a", "b", "c", "x"}) f.node(id, {});
  f.store = ov::core::semantic_store_new({{"a", {1, 0, 0}}, {"b", {0.7f, 0.7f, 0}}, {"c", {0, 1, 0}}});
  auto r = execute_op(Op::make_Rank({{1, 0, 0}}), rows_of({"c", "x", "b", "a"}), f.ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_text(*r), "a,b,c");  // x has no embedding: dropped
  EXPECT_NEAR(*(*r)[0].score, 1.0f, 1e-6);
  auto bad = execute_op(Op::make_Rank({{0.5f, 1, 2, 3}}), rows_of({"a"}), f.ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "RANK BY ~[0.5, 1.0, 2.0, 3.0]: query vector dimension mismatch — expected 3 (the store's embedding "
            "dimension), got 4");
  EXPECT_TRUE(execute_op(Op::make_Rank({{0.5f}}), {}, f.ctx)->empty());
  // Embedding by text needs an embedder, even with no rows.
  auto noemb = execute_op(Op::make_RankEmbed({"cats"}), {}, f.ctx);
  ASSERT_FALSE(noemb.ok());
  EXPECT_EQ(noemb.error().message,
            "RANK BY ~ \"cats\": no server-side text embedder is bound on this query (bind one via "
            "PlanCtx::with_embedder, or pass an inline literal vector `RANK BY ~[…]`)");
  struct Fixed : TextEmbedder {
    ov::Result<std::vector<float>> embed(std::string_view t) const override {
      if (t == "boom") return ov::Error("embedder down");
      return std::vector<float>{0, 1, 0};
    }
  } emb;
  auto ctx = with_embedder(f.ctx, &emb);
  auto e = execute_op(Op::make_RankEmbed({"q"}), rows_of({"a", "c"}), ctx);
  EXPECT_EQ(ids_text(*e), "c,a");
  EXPECT_EQ(execute_op(Op::make_RankEmbed({"boom"}), rows_of({"a"}), ctx).error().message, "embedder down");
}

TEST(PlanOperators, NodeDistanceMentionsMmr) {
  Fixture f;
  for (auto id : {"A", "B", "C", "X"}) f.node(id, {});
  f.edge("C", "A", "T");
  f.edge("A", "B", "T");
  f.edge("A", "C", "T");
  auto r = execute_op(Op::make_RankNodeDistance({"C"}), rows_of({"B", "X", "C", "A"}), f.ctx);
  EXPECT_EQ(ids_text(*r), "C,A,B,X");
  EXPECT_FLOAT_EQ(*(*r)[2].score, 1.0f / 3.0f);
  EXPECT_EQ(*(*r)[3].score, 0.0f);
  auto none = execute_op(Op::make_RankNodeDistance({"nowhere"}), rows_of({"X", "B", "A"}), f.ctx);
  EXPECT_EQ(ids_text(*none), "A,B,X");

  auto m = execute_op(Op::make_RankMentions({}), rows_of({"X", "B", "A", "C"}), f.ctx);
  EXPECT_EQ(ids_text(*m), "A,B,C,X");  // A and C have 1 incoming, B 1, X 0
  EXPECT_EQ(*(*m)[3].score, 0.0f);

  // MMR: with lambda 1 pure relevance; with lambda 0 the first pick is the smallest id.
  f.store = ov::core::semantic_store_new({{"A", {1, 0}}, {"B", {1, 0}}, {"C", {0, 1}}});
  Rows in{{"B", 0.9f}, {"A", 0.8f}, {"C", 0.1f}};
  auto rel = execute_op(Op::make_RankMmr({1.0f, 0}), in, f.ctx);
  EXPECT_EQ(ids_text(*rel), "B,A,C");
  auto div = execute_op(Op::make_RankMmr({0.0f, 2}), in, f.ctx);
  EXPECT_EQ(ids_text(*div), "A,C");  // B is identical to A, so C comes next
  EXPECT_EQ(*(*div)[1].score, 0.5f);
  Rows one{{"B", 0.9f}};
  EXPECT_EQ(*(*execute_op(Op::make_RankMmr({0.5f, 3}), one, f.ctx))[0].score, 0.9f);
}

TEST(PlanOperators, RankTextAndFuse) {
  Fixture f;
  for (auto id : {"a", "b", "c"}) f.node(id, {{"type", Value("D")}});
  EXPECT_TRUE(execute_op(Op::make_RankText({"q"}), rows_of({"a"}), f.ctx)->empty());
  struct Index : TextIndex {
    mutable std::size_t asked = 0;
    std::vector<std::pair<std::string, float>> search(std::string_view, std::size_t limit) const override {
      asked = limit;
      return {{"z", 9}, {"c", 3}, {"a", 2}};
    }
  } idx;
  f.ctx.text_index = &idx;
  auto t = execute_op(Op::make_RankText({"q"}), rows_of({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}), f.ctx);
  EXPECT_EQ(ids_text(*t), "c,a");
  EXPECT_EQ(idx.asked, 44u);

  auto fused = rrf_fuse({{"a", "b"}, {"b", "a"}}, 0);
  EXPECT_EQ(fused[0].first, "a");
  EXPECT_FLOAT_EQ(fused[0].second, 1.0f / 60 + 1.0f / 61);
  auto second_twice = rrf_fuse({{"x", "b"}, {"y", "b"}}, -1);
  EXPECT_EQ(second_twice[0].first, "b");
  EXPECT_FLOAT_EQ(rrf_fuse({{"a"}}, 0)[0].second, 0.016666668f);

  // Branches run on a copy of the input; a failing branch fails the whole operator.
  Op fuse = Op::make_FuseRrf({{{Op::make_Limit({1})}, {}}, 0});
  auto r = execute_op(fuse, rows_of({"a", "b"}), f.ctx);
  EXPECT_EQ(ids_text(*r), "a,b");
  Op failing = Op::make_FuseRrf({{{Op::make_Limit({1})}, {Op::make_RankEmbed({"x"})}}, 0});
  EXPECT_FALSE(execute_op(failing, rows_of({"a"}), f.ctx).ok());
  EXPECT_TRUE(execute_op(Op::make_FuseRrf({{}, 0}), rows_of({"a"}), f.ctx)->empty());
}

TEST(PlanOperators, LimitAndAsOf) {
  Fixture f;
  f.node("old", {{"valid_from", Value::u64(10)}, {"valid_until", Value::u64(20)}});
  f.node("open", {});
  f.node("float", {{"valid_from", Value::f64(1.5)}, {"tx_to", Value::u64(5)}});
  EXPECT_EQ(ids_text(*execute_op(Op::make_Limit({2}), rows_of({"a", "b", "c"}), f.ctx)), "a,b");
  EXPECT_EQ(ids_text(*execute_op(Op::make_Limit({0}), rows_of({"a"}), f.ctx)), "");
  EXPECT_EQ(ids_text(*execute_op(Op::make_Limit({9}), rows_of({"a"}), f.ctx)), "a");
  struct Case {
    double ts;
    TimeAxis axis;
    std::string want;
  } cases[] = {
      {10, TimeAxis::Valid, "float,old,open"}, {20, TimeAxis::Valid, "float,open"},
      {-3, TimeAxis::Valid, "float,open"},     {NAN, TimeAxis::Valid, "float,open"},
      {1e30, TimeAxis::Valid, "float,open"},   {5, TimeAxis::Transaction, "old,open"},
  };
  for (auto& c : cases)
    EXPECT_EQ(sorted_ids(*execute_op(Op::make_AsOf({c.ts, c.axis}), {}, f.ctx)), c.want) << c.ts;
  Rows in{{"open", 0.5f}, {"ghost", 1.0f}, {"old", 0.2f}};
  auto r = execute_op(Op::make_AsOf({15, TimeAxis::Valid}), in, f.ctx);
  EXPECT_EQ(ids_text(*r), "open,old");
  EXPECT_EQ(*(*r)[0].score, 0.5f);
}

TEST(PlanOperators, WindowsAndSeries) {
  Fixture f;
  f.node("s1", {{"valid_from", Value::i64(-5)}, {"value", Value::u64(2)}});
  f.node("s2", {{"valid_from", Value::u64(5)}, {"value", Value::f64(4)}});
  f.node("s3", {{"valid_from", Value::u64(12)}, {"value", Value::u64(10)}});
  f.node("nots", {{"value", Value::u64(1)}});
  auto w = execute_op(Op::make_WindowAgg({10, "Sum"}), rows_of({"s3", "s2", "s1", "nots"}), f.ctx);
  ASSERT_EQ(ids_text(*w), "0,10");
  EXPECT_EQ(*(*w)[0].score, 6.0f);
  EXPECT_TRUE(execute_op(Op::make_Window({0.5}), rows_of({"s1"}), f.ctx)->empty());
  auto cnt = execute_op(Op::make_WindowAgg({10, "COUNT"}), rows_of({"s1", "s2", "s3"}), f.ctx);
  EXPECT_EQ(*(*cnt)[0].score, 2.0f);

  SeriesSamples mem{{"cpu", {{1000000000, {1}}, {1999999999, {2}}, {2000000000, {3}}}},
                    {"mem", {{1000000000, {9}}, {1500000000, {}}}}};
  f.ctx.series_samples = &mem;
  auto ts = execute_op(Op::make_TsScan({{"cpu", "mem", "none"}, 1, 2}), {}, f.ctx);
  EXPECT_EQ(ids_text(*ts), "1000000000,1999999999");
  EXPECT_EQ(*(*ts)[0].score, 1.0f);
  // Time-series rows window by seconds (ids are nanoseconds, no node behind them).
  Rows raw{{"1500000000000000000", 2.0f}, {"+", 1.0f}, {"12a", 1.0f}};
  auto wr = execute_op(Op::make_Window({10}), raw, f.ctx);
  EXPECT_EQ(ids_text(*wr), "1500000000");
}

TEST(PlanOperators, SpatialAndSensor) {
  Fixture f;
  f.node("r1", {{"type", Value("roads")}, {"geom", Value("LINESTRING(0 0, 1 1)")}});
  f.node("r2", {{"type", Value("roads")}, {"geometry", Value("SRID=4326;POINT(10 10)")}, {"geom", Value("POINT(0 0)")}});
  f.node("r3", {{"type", Value("Roads")}, {"geometry", Value("POINT(0 0)")}});
  auto s = execute_op(Op::make_SpatialScan({"roads", {1, 1, 2, 2}}), {}, f.ctx);
  EXPECT_EQ(ids_text(*s), "r1");  // touches at the corner; r2 uses `geometry`
  auto re = execute_op(Op::make_Reproject({3857, std::nullopt}), rows_of({"r1", "r2"}), f.ctx);
  EXPECT_EQ(ids_text(*re), "r2");  // r1 has no reference system
  auto bad = execute_op(Op::make_Reproject({999999, std::nullopt}), rows_of({"r2"}), f.ctx);
  EXPECT_TRUE(bad->empty());
  auto un = execute_op(Op::make_SpatialOp({SpatialOpKind::make_Union({"POINT("})}), rows_of({"r1"}), f.ctx);
  EXPECT_TRUE(un->empty());
  auto ce = execute_op(Op::make_SpatialOp({SpatialOpKind::make_Centroid()}), rows_of({"r1", "nope"}), f.ctx);
  EXPECT_EQ(ids_text(*ce), "r1");

  Fixture g;
  g.node("a", {{"type", Value("s1")}, {"valid_from", Value::u64(100)}, {"value", Value::u64(1)}});
  g.node("b", {{"type", Value("s2")}, {"valid_from", Value::u64(105)}, {"value", Value("x")}, {"frame", Value("f")}});
  g.node("c", {{"type", Value("s2")}, {"valid_from", Value::f64(1.0)}, {"value", Value::u64(1)}});
  auto fz = execute_op(Op::make_SensorFuse({{"s1", "s2"}, 10}), {}, g.ctx);
  ASSERT_EQ(ids_text(*fz), "100,105");
  EXPECT_EQ(*(*fz)[1].score, 2.0f);
  auto tight = execute_op(Op::make_SensorFuse({{"s1", "s2"}, 2}), {}, g.ctx);
  EXPECT_EQ(*(*tight)[1].score, 1.0f);
}

TEST(PlanOperators, UdfAndForeign) {
  Fixture f;
  Rows in{{"a", std::nullopt}, {"b", 0.5f}};
  auto enc = encode_udf_rows(in);
  EXPECT_EQ(enc, (Bytes{0x92, 0x92, 0xA1, 'a', 0xC0, 0x92, 0xA1, 'b', 0xCA, 0x3F, 0x00, 0x00, 0x00}));
  EXPECT_EQ(execute_op(Op::make_Udf({"f"}), {}, f.ctx).error().message,
            "Udf op requires a UDF registry on the PlanCtx (none attached)");
  struct Reg : UdfRegistry {
    Bytes reply;
    Bytes seen;
    ov::Result<Bytes> call(std::string_view id, ByteView input) override {
      seen.assign(input.begin(), input.end());
      if (id != "f") return ov::Error("udf ABI error: no UDF registered under id '" + std::string(id) + "'");
      return reply;
    }
  } reg;
  f.ctx.udfs = &reg;
  // [["a", 1], ["a", 2], ["b", null]]
  reg.reply = {0x93, 0x92, 0xA1, 'a', 0x01, 0x92, 0xA1, 'a', 0x02, 0x92, 0xA1, 'b', 0xC0};
  auto r = execute_op(Op::make_Udf({"f"}), {}, f.ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(reg.seen, Bytes{0x90});
  ASSERT_EQ(ids_text(*r), "a,b");
  EXPECT_EQ(*(*r)[0].score, 1.0f);
  EXPECT_FALSE((*r)[1].score);
  reg.reply = {0x91, 0x91, 0xA1, 'a'};
  auto bad = execute_op(Op::make_Udf({"f"}), {}, f.ctx);
  EXPECT_EQ(bad.error().message.rfind("udf output decode: ", 0), 0u);
  EXPECT_EQ(execute_op(Op::make_Udf({"g"}), {}, f.ctx).error().message,
            "udf ABI error: no UDF registered under id 'g'");

  // Foreign without a registry passes through; ForeignScan naming a source fails.
  EXPECT_EQ(ids_text(*execute_op(Op::make_Foreign({"x"}), rows_of({"a"}), f.ctx)), "a");
  auto named = execute_op(Op::make_ForeignScan({ForeignSourceSpec::make_Named({"crm"}), false}), {}, f.ctx);
  EXPECT_EQ(named.error().message,
            "federation: Op::ForeignScan names foreign source 'crm' but no ForeignSourceRegistry is attached to "
            "the PlanCtx (CONCEPT:OV-KG.query.symmetric-foreign-scan)");
  auto http = Op::make_ForeignScan(
      {ForeignSourceSpec::make_HttpJson({"http://evil.example:8080/x", "$", {"id", std::nullopt}}), false});
  {
    OptionsGuard g("ORVANE_FEDERATION_ALLOW", nullptr);
    auto refused = execute_op(http, {}, f.ctx);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("ORVANE_FEDERATION_ALLOW"), std::string::npos);
  }
  {
    OptionsGuard g("ORVANE_FEDERATION_ALLOW", "good.example, EVIL.example");
    EXPECT_TRUE(federation_host_allowed("evil.example"));
    EXPECT_FALSE(federation_host_allowed("evil.example.net"));
    struct Src : ForeignSourceRegistry {
      ov::Result<Rows> fetch(std::string_view) override { return ov::Error("unknown"); }
      ov::Result<Rows> fetch_source(const ForeignSourceSpec&) override { return ids_to_rows({"b", "c"}); }
    } src;
    f.ctx.foreign_sources = &src;
    Op join = Op::make_ForeignScan(
        {ForeignSourceSpec::make_HttpJson({"http://evil.example:8080/x", "$", {"id", std::nullopt}}), true});
    EXPECT_EQ(ids_text(*execute_op(join, rows_of({"a", "c"}), f.ctx)), "c");
    EXPECT_EQ(ids_text(*execute_op(join, {}, f.ctx)), "b,c");
    EXPECT_EQ(execute_op(Op::make_Foreign({"x"}), rows_of({"a"}), f.ctx).error().message, "unknown");
  }
  EXPECT_EQ(federation_host_of("postgres://u:p@db.host:5432/x"), "db.host");
  EXPECT_EQ(federation_host_of("host=db2 port=5432"), "db2");
  EXPECT_EQ(federation_host_of("http://[::1]:80/"), "::1");

  using J = ov::codec::Json;
  J arr = J::array({J::object({{"id", J::uint(7)}, {"score", J::string("high")}}), J::object({{"x", J::uint(1)}}),
                    J::object({{"id", J::string("k")}, {"score", J::number(0.5)}}), J::string("skip")});
  auto hr = http_json_rows(arr, "id", std::string("score"));
  ASSERT_EQ(ids_text(hr), "7,k");
  EXPECT_FALSE(hr[0].score);
  EXPECT_EQ(*hr[1].score, 0.5f);
}

TEST(PlanRunner, ModesAndErrors) {
  auto f = people();
  {
    OptionsGuard g("ORVANE_COST_OPT", "0");
    EXPECT_TRUE(run_plan(Plan{}, f.ctx)->empty());
    // The first error ends the run.
    auto r = run_plan(Plan{{Op::make_Scan({"Person"}), Op::make_RankEmbed({"x"}), Op::make_Limit({1})}}, f.ctx);
    EXPECT_FALSE(r.ok());
  }
  for (const char* v : {"00", " 0", "", static_cast<const char*>(nullptr)}) {
    OptionsGuard g("ORVANE_COST_OPT", v);
    EXPECT_FALSE(cost_opt_disabled());
    EXPECT_TRUE(run_plan(Plan{}, f.ctx)->empty());
    EXPECT_EQ(run_uql(f, "MATCH (:Person) WHERE age > 26 |> TRAVERSE KNOWS |> LIMIT 5"), "bob");
  }
  EXPECT_EQ(run_uql(f, "MATCH (:Doc) WHERE year > 2020 AND lang = 'en'"), "d1");
  EXPECT_EQ(run_uql(f, "MATCH (:Person) |> WHERE name = \"O'Brien\" |> TRAVERSE -[:KNOWS]-> {1..2}"), "carol");
  EXPECT_EQ(run_uql(f, "MATCH (:Doc) |> REASON Doc"),
            "ERR Reason op requires an OWL reasoner, which is not available to the plan executor");
}

TEST(PlanRunner, OptimizerDecidesExecutedOrder) {
  Fixture f;
  std::vector<std::pair<std::string, std::vector<float>>> emb;
  for (int i = 0; i < 10; ++i) {
    f.node("n" + std::to_string(i), {{"type", Value("A")}});
    emb.push_back({"n" + std::to_string(i), {1.0f, float(i)}});
  }
  f.store = ov::core::semantic_store_new(emb);
  // Both later operators fail; which error comes back shows which ran first.
  Plan p{{Op::make_Scan({"A"}), Op::make_RankEmbed({"q"}),
          Op::make_Filter({{Pred::make_SpatialWithin({"geometry", "NOT WKT"})}})}};
  std::string written, optimized;
  {
    OptionsGuard g("ORVANE_COST_OPT", "0");
    written = run_plan(p, f.ctx).error().message;
  }
  {
    OptionsGuard g("ORVANE_COST_OPT", nullptr);
    optimized = run_plan(p, f.ctx).error().message;
  }
  EXPECT_EQ(written.rfind("RANK BY ~ \"q\"", 0), 0u) << written;
  EXPECT_NE(optimized, written);
}

TEST(PlanHashEmbedder, StableAndUnit) {
  auto a = hash_embed("cats");
  auto b = hash_embed("cats");
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, hash_embed("dogs"));
  float s = 0;
  for (float x : a) s += x * x;
  EXPECT_NEAR(s, 1.0f, 1e-5);
}
