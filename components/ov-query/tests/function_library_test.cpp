// The system's SQL functions case by case: each call with the value it
// gives (as compact JSON) or its exact error text.
#include <gtest/gtest.h>

#include <cmath>

#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

using testing::Engine;

using testing::run_cases;

double single_float(const Engine& e, const std::string& sql) {
  auto r = e.run(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.message());
  if (!r.ok() || r->rows.size() != 1 || !r->rows[0][0].is_number()) return std::nan("");
  return *r->rows[0][0].number_f64();
}

TEST(FunctionLibrary, TextSearch) {
  Engine e;
  run_cases(e, {
      {"SELECT bm25_match('Concatenate', 'CAT')", "[[true]]"},
      {"SELECT bm25_match('abc', 'zz yy b')", "[[true]]"},
      {"SELECT bm25_match('abc', '   '), bm25_match('abc', '')", "[[false,false]]"},
      {"SELECT bm25_match(NULL, 'x'), bm25_match('x', NULL), bm25_match(42, '4')", "[[null,null,null]]"},
      {"SELECT bm25_match('ÉCOLE', 'école')", "[[false]]"},
      {"SELECT bm25_score('concatenate', 'cat'), bm25_score('', 'cat'), bm25_score(NULL, 'cat')", "[[0.0,0.0,null]]"},
      {"SELECT bm25_score(name), bm25_score(name, 'a', 'b') FROM nodes ORDER BY id", "[[1.0,1.0],[1.0,1.0]]"},
      {"SELECT bm25_snippet('The quick brown fox jumps over the lazy dog', 'fox', 10)",
       R"([["…<b>fox</b> jumps…"]])"},
      {"SELECT bm25_snippet('The quick brown fox jumps over the lazy dog', 'cat', 10)", R"([["The quick…"]])"},
      {"SELECT bm25_snippet('The quick brown fox', 'FOX')", R"([["The quick brown <b>fox</b>"]])"},
      {"SELECT bm25_snippet('foxes and fox', 'fox')", R"([["foxes and <b>fox</b>"]])"},
      {"SELECT bm25_snippet('!!!', 'x'), bm25_snippet('kept as is', NULL), bm25_snippet('kept as is')",
       R"([["",null,"kept as is"]])"},
      {"SELECT bm25_snippet('The quick brown fox jumps over the lazy dog', 'fox', ' 10 ')",
       R"([["…<b>fox</b> jumps…"]])"},
      {"SELECT id FROM nodes WHERE name @@@ 'X'", R"([["a"]])"},
      {"SELECT bm25_match('a')", "error: sql: bm25_match expects exactly 2 arguments (col, query)"},
      {"SELECT bm25_score()", "error: stream: Function bm25_score does not implement invoke_no_args but called"},
      {"SELECT bm25_snippet()", "error: stream: Function bm25_snippet does not implement invoke_no_args but called"},
  });
  EXPECT_NEAR(single_float(e, "SELECT bm25_score('the cat sat', 'cat')"), 0.2876821, 1e-6);
  EXPECT_NEAR(single_float(e, "SELECT bm25_score('cat cat dog', 'cat')"), 0.3955629, 1e-6);
  EXPECT_EQ(e.rows("SELECT bm25_score('the cat sat', 'cat cat') = bm25_score('the cat sat', 'cat')"), "[[true]]");
}

TEST(FunctionLibrary, TimeBuckets) {
  run_cases(Engine{}, {
      {"SELECT time_bucket('5 minutes', TIMESTAMP '2024-01-01 00:07:30')", "[[1704067500]]"},
      {"SELECT time_bucket(300, 1704067650), time_bucket('300', 1704067650), time_bucket(' +300 ', 1704067650)",
       "[[1704067500,1704067500,1704067500]]"},
      {"SELECT time_bucket('1 hour', -1), time_bucket('1 hour', 3600)", "[[-3600,3600]]"},
      {"SELECT time_bucket('5 s', 12), time_bucket('5 SECS', 12), time_bucket('2 ms', 125)", "[[10,10,120]]"},
      {"SELECT time_bucket('5', 12), time_bucket('5 seconds extra words', 12)", "[[10,10]]"},
      {"SELECT time_bucket('5min', 1), time_bucket('1.5 h', 1), time_bucket('5 fortnights', 1), time_bucket('', 1), "
       "time_bucket('5 ss', 1)",
       "[[null,null,null,null,null]]"},
      {"SELECT time_bucket('0', 1), time_bucket(0, 1), time_bucket('-5 min', 1)", "[[null,null,null]]"},
      {"SELECT time_bucket(INTERVAL '5 minutes', 1), time_bucket(60, '2024-01-01'), time_bucket(NULL, 1)",
       "[[null,null,null]]"},
      {"SELECT time_bucket(10, 25.9), time_bucket(10.9, 25)", "[[20,20]]"},
      // Past the 64-bit range a bucket has no start.
      {"SELECT time_bucket('9223372036854775807 weeks', 1), time_bucket(10, -9223372036854775807)", "[[null,null]]"},
      {"SELECT time_bucket(1)", "error: sql: time_bucket expects exactly 2 arguments (width, ts)"},
  });
}

TEST(FunctionLibrary, Ranges) {
  run_cases(Engine{}, {
      {"SELECT int4range(1, 5), int4range(1, 5, '[]'), int4range(-3, 0, '(]')", R"x([["[1,5)","[1,5]","(-3,0]"]])x"},
      {"SELECT int4range(NULL, 5), int4range(NULL, NULL), int4range('7', ' 9 '), int4range(1.9, 5), int4range('x', 5)",
       R"x([["[,5)",null,"[7,9)","[1,5)","[,5)"]])x"},
      {"SELECT int4range(1, 5, '['), int4range(1, 5, NULL), int4range(1, 5, 'ab'), int4range(5, 1)",
       R"x([["[1,5)","[1,5)","a1,5b","[5,1)"]])x"},
      {"SELECT tsrange(TIMESTAMP '2024-01-01 00:00:00', TIMESTAMP '2024-01-02 00:00:00'), tsrange('2024-01-01', "
       "'2024-01-02')",
       R"x([["[1704067200,1704153600)",null]])x"},
      {"SELECT range_contains('[1,5)', 4), range_contains('[1,5)', 5), range_contains('[1,5]', 5), "
       "range_contains('(1,5)', 1), range_contains('[,5)', -1000000)",
       "[[true,false,true,false,true]]"},
      {"SELECT range_contains('EMPTY', 0), range_contains('[5,1)', 3), range_contains('(5,5)', 5)",
       "[[false,false,false]]"},
      {"SELECT range_contains('[1,5)', NULL), range_contains('garbage', 1), range_contains('[1;5)', 1), "
       "range_contains('[a,5)', 1), range_contains('[1,2,3)', 1), range_contains('[-,5)', 1), range_contains(5, 1)",
       "[[null,null,null,null,null,null,null]]"},
      {"SELECT range_contains(' [ 1 , 5 ) ', 4), range_contains('[\"1\",\"5\")', 4), range_contains('[+1,+5)', 4)",
       "[[true,true,true]]"},
      {"SELECT range_overlaps('[1,5)', '[5,9)'), range_overlaps('[1,5]', '[5,9)'), range_overlaps('(,)', '[0,1)'), "
       "range_overlaps('(,)', 'empty')",
       "[[false,true,true,false]]"},
      {"SELECT range_contains_range('[1,10)', '[2,3)'), range_contains_range('empty', 'empty'), "
       "range_contains_range('empty', '[1,2)')",
       "[[true,true,false]]"},
      {"SELECT range_contained_by('empty', '[1,2)'), range_contained_by('[2,3)', '[1,10)'), "
       "range_contained_by('[1,2)', 'empty')",
       "[[true,true,false]]"},
      // The largest value lies in no range; an exclusive lower bound there is empty.
      {"SELECT range_contains('[0,9223372036854775807]', 9223372036854775807), "
       "range_contains('(9223372036854775807,)', 0)",
       "[[false,false]]"},
      {"SELECT int4range(1)", "error: sql: int4range expects (lo, hi[, bounds])"},
      {"SELECT range_overlaps('[1,2)')", "error: sql: range_overlaps expects (range, range)"},
      {"SELECT range_contains('[1,2)')", "error: sql: range_contains expects (range, value)"},
  });
}

TEST(FunctionLibrary, PropertyAccessorsAndDecay) {
  Engine e;
  e.view->view_add_node(
      "c", testing::props({{"s", Value("red")},
                           {"i", Value::i64(42)},
                           {"f", Value::f64(2.0)},
                           {"t", Value(true)},
                           {"m", Value(ov::types::Object{{"b", Value::i64(1)},
                                                         {"a", Value(ov::types::Array{Value::i64(1), Value("x")})}})},
                           {"n", Value::i64(-5)},
                           {"num", Value("42")},
                           {"sp", Value(" 42")},
                           {"plus", Value("+7")},
                           {"e", Value("1e3")},
                           {"big", Value::u64(18446744073709551615ULL)},
                           {"a.b", Value("dotted")},
                           {"nil", Value()}}));
  run_cases(e, {
      {"SELECT json_get(props, 's'), json_get(props, 'i'), json_get(props, 'f'), json_get(props, 't'), "
       "json_get(props, 'm') FROM nodes WHERE id = 'c'",
       R"([["red","42","2.0","true","{\"a\":[1,\"x\"],\"b\":1}"]])"},
      {"SELECT json_get(props, 'nil'), json_get(props, 'missing'), json_get(props, 'a.b'), json_get(props, 'S') "
       "FROM nodes WHERE id = 'c'",
       R"([[null,null,"dotted",null]])"},
      {"SELECT json_get_i64(props, 'f'), json_get_i64(props, 'num'), json_get_i64(props, 'sp'), "
       "json_get_i64(props, 'plus'), json_get_i64(props, 'big'), json_get_i64(props, 'n') FROM nodes WHERE id = 'c'",
       "[[null,42,null,7,null,-5]]"},
      {"SELECT json_get_f64(props, 'e'), json_get_f64(props, 't'), json_get_f64(props, 'n'), json_get_f64(props, 'i') "
       "FROM nodes WHERE id = 'c'",
       "[[1000.0,null,-5.0,42.0]]"},
      {"SELECT json_get(NULL, 'x'), json_get(props, NULL) FROM nodes WHERE id = 'c'", "[[null,null]]"},
      {"SELECT json_get('x', 'y')", "error: sql: json_get: first argument must be Binary (props)"},
      {"SELECT json_get(props, 1) FROM nodes", "error: sql: json_get: second argument must be Utf8 (key)"},
      {"SELECT json_get_f64(props) FROM nodes", "error: sql: function json_get_f64(bytea) does not exist"},
      {"SELECT doxal_decay(0.8, 0, 2592000), doxal_decay(0.8, 10, 0), doxal_decay(0.8, NULL, 0)", "[[0.4,0.8,null]]"},
      {"SELECT doxal_decay('a'::text, 0, 1)", "error: sql: doxal_decay: arguments must be Float64"},
  });
}

TEST(FunctionLibrary, PropertyBlobsThatDoNotDecodeGiveNull) {
  // A top-level array, and a map holding a binary value.
  const std::string array_blob("\x91\x01", 2);
  const std::string binary_blob("\x81\xa1k\xc4\x01x", 6);
  for (const auto& blob : {array_blob, binary_blob}) {
    Engine e;
    ArrayBuilder b(DataType::of(TypeId::Binary));
    b.append_bytes(blob);
    auto schema = std::make_shared<Schema>(Schema{{{"p", DataType::of(TypeId::Binary), true}}});
    e.user_tables.push_back({"blobs", make_record_batch(schema, {b.finish().value()}, 1).value()});
    EXPECT_EQ(e.rows("SELECT json_get(p, 'k'), json_get_i64(p, 'k') FROM blobs"), "[[null,null]]");
  }
}

TEST(FunctionLibrary, VectorsAndGreatestLeast) {
  run_cases(Engine{}, {
      {"SELECT vector_ip('[1, 2]', '[3, 4]'), vector_l2('[0, 0]', '[3, 4]'), cosine_sim('[1, 0]', '[0, 1]')",
       "[[-11.0,5.0,0.0]]"},
      {"SELECT l2_normalize('[3, 4]')", "[[[0.6000000238418579,0.800000011920929]]]"},
      {"SELECT l2_normalize('[0, 0]'), l2_normalize(NULL), l2_normalize('[1,,2]')", "[[[0.0,0.0],null,null]]"},
      {"SELECT vector_cosine('[0,0]', '[1,1]'), vector_l2('[1]', '[1,2]'), cosine_sim('[0,0]', '[1,1]')",
       "[[1.0,null,null]]"},
      {"SELECT '[1,2]' <-> '[1,2]', '[1,0]' <=> '[0,1]', '[1,2]' <#> '[3,4]'", "[[0.0,1.0,-11.0]]"},
      {"SELECT vector_l2('[1]')", "error: sql: vector_l2 expects exactly 2 arguments"},
      {"SELECT greatest(1, 2), greatest(1, 2.5), greatest(1, 'a'), least(3, NULL, 2), greatest(NULL)",
       R"([[2,2.5,"a",2,null]])"},
      {"SELECT greatest(true, false), least('b', 'a', 'c')", R"([["true","a"]])"},
      {"SELECT greatest(1.0, 2), least(2, 3) / 2, greatest(NULL) + 1", "[[2.0,1,null]]"},
  });
}

TEST(FunctionLibrary, Aggregates) {
  run_cases(Engine{}, {
      {"SELECT svd(v) FROM (VALUES ('[3,0]'), ('[0,4]')) t(v)", "[[[4.0,3.0]]]"},
      {"SELECT svd(v) FROM (VALUES ('[3,4]'), ('[1,2,3]')) t(v)", "[[[5.0]]]"},
      {"SELECT svd(v) FROM (VALUES (NULL), ('x')) t(v)", "[[null]]"},
      {"SELECT covariance(x, y) FROM (VALUES (1, 2), (2, 4), (3, 6)) t(x, y)", "[[2.0]]"},
      {"SELECT covariance(x, y) FROM (VALUES ('a', 'b')) t(x, y)", "error: sql: covariance: arguments must be Float64"},
      {"SELECT pca(v, 5) IS NOT NULL, pca(v, 0), pca(v, -3), pca(v, NULL) FROM (VALUES ('[0,0]'), ('[1,1]'), ('[2,3]')) t(v)",
       "[[true,null,null,null]]"},
      {"SELECT pca(v, 1) FROM (VALUES ('[1,1]')) t(v)", "[[null]]"},
      {"SELECT kmeans(v, 3) FROM (VALUES ('[1]')) t(v)", "[[[0]]]"},
      {"SELECT cardinality(kmeans(v, 10)) FROM (VALUES ('[0,0]'), ('[5,5]'), ('[9,9]')) t(v)", "[[3]]"},
  });
  Engine e;
  // One label for each well-separated pair.
  auto r = e.run("SELECT kmeans(v, '2') FROM (VALUES ('[0,0]'), ('[0,1]'), ('[10,10]'), ('[10,11]')) t(v)");
  ASSERT_TRUE(r.ok()) << r.message();
  const auto& labels = r->rows[0][0].as_array();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[0], labels[1]);
  EXPECT_EQ(labels[2], labels[3]);
  EXPECT_NE(labels[0], labels[2]);
  // Work past the bounds fails instead of taking the machine.
  std::string wide = "[";
  for (int i = 0; i < 4097; ++i) wide += (i ? ",1" : "1");
  wide += "]";
  EXPECT_EQ(e.rows("SELECT pca(v, 1) FROM (VALUES ('" + wide + "'), ('" + wide + "')) t(v)"),
            "error: stream: pca: vectors longer than 4096 elements");
  EXPECT_EQ(e.rows("SELECT kmeans(v, 1000000) FROM (SELECT '" + wide + "' AS v FROM generate_series(1, 300)) t"),
            "error: stream: kmeans: rows × k × vector length exceeds 100000000");
  // The first component of points on the diagonal.
  auto p = e.run("SELECT pca(v, 1) FROM (VALUES ('[0,0]'), ('[1,1]'), ('[2,2]')) t(v)");
  ASSERT_TRUE(p.ok()) << p.message();
  const auto& comp = p->rows[0][0].as_array()[0].as_array();
  EXPECT_NEAR(std::abs(*comp[0].number_f64()), 1 / std::sqrt(2.0), 1e-9);
  EXPECT_NEAR(*comp[0].number_f64(), *comp[1].number_f64(), 1e-9);
}

TEST(FunctionLibrary, ZscoreStandardisesOverTheWholeInput) {
  Engine e;
  // Values far from zero keep their spread (no sum of squares to cancel).
  for (const char* sql : {"SELECT zscore(x) FROM (VALUES (1), (2), (3)) t(x)",
                          "SELECT zscore(x) FROM (VALUES (1000000001), (1000000002), (1000000003)) t(x)"}) {
    auto r = e.run(sql);
    ASSERT_TRUE(r.ok()) << r.message();
    const double want[] = {-1.224744871391589, 0, 1.224744871391589};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(*r->rows[std::size_t(i)][0].number_f64(), want[i], 1e-9) << sql;
  }
  run_cases(e, {
      {"SELECT zscore(x) FROM (VALUES (5), (5), (5)) t(x)", "[[0.0],[0.0],[0.0]]"},
      {"SELECT zscore(5)", "[[0.0]]"},
      {"SELECT zscore(x) FROM (VALUES (1), (NULL), (3)) t(x)", "[[-1.0],[null],[1.0]]"},
      {"SELECT zscore(x) FROM (VALUES ('1'), ('x'), ('3')) t(x)", "[[-1.0],[null],[1.0]]"},
      {"SELECT zscore(x) FROM (VALUES (true), (false)) t(x)", "[[1.0],[-1.0]]"},
      {"SELECT x FROM (VALUES (1), (3), (2)) t(x) ORDER BY zscore(x) DESC", "[[3],[2],[1]]"},
      {"SELECT x FROM (VALUES (1)) t(x) WHERE zscore(x) > 0", "error: sql: zscore is only allowed in the select list or ORDER BY"},
      {"SELECT sum(zscore(x)) FROM (VALUES (1)) t(x)", "error: sql: zscore is only allowed in the select list or ORDER BY"},
  });
}

TEST(FunctionLibrary, TableFunctions) {
  Engine e;
  run_cases(e, {
      {"SELECT * FROM generate_series(1, 10, 4)", "[[1],[5],[9]]"},
      {"SELECT value FROM generate_series(5, 1, -2)", "[[5],[3],[1]]"},
      {"SELECT count(*) FROM generate_series(5, 1)", "[[0]]"},
      {"SELECT g.value FROM generate_series(1.9, 3) AS g", "[[1],[2],[3]]"},
      {"SELECT * FROM generate_series(9223372036854775806, 9223372036854775807)",
       "[[9223372036854775806],[9223372036854775807]]"},
      {"SELECT count(*) FROM generate_series(1, 99999999999999999999)",
       "error: sql: generate_series: series exceeds 10000000 rows"},
      {"SELECT * FROM generate_series(1, 5, 0)", "error: sql: generate_series: step must be non-zero"},
      {"SELECT * FROM generate_series(1, 10000001)", "error: sql: generate_series: series exceeds 10000000 rows"},
      {"SELECT * FROM generate_series(1)", "error: sql: generate_series expects (start, stop[, step])"},
      {"SELECT * FROM generate_series('1', 3)",
       "error: sql: generate_series: start must be an integer literal, got `Utf8(\"1\")`"},
      {"SELECT * FROM generate_series(1, 2 + 3)",
       "error: sql: generate_series: stop must be an integer literal, got `Int64(2) + Int64(3)`"},
      {"SELECT count(*) FROM pagerank()", "[[2]]"},
      {"SELECT count(*) FROM pagerank(42)", "[[2]]"},
      {"SELECT id FROM betweenness() ORDER BY id", R"([["a"],["b"]])"},
      {"SELECT * FROM nosuch(1)", "error: sql: function nosuch(bigint) does not exist"},
      {"SELECT * FROM cypher('g', $$MATCH (n) RETURN n$$) AS (n agtype)",
       "error: sql: cypher(): Cypher queries are not available in SQL on this server"},
  });
  auto r = e.run("SELECT sum(score) FROM pagerank()");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NEAR(*r->rows[0][0].number_f64(), 1.0, 1e-9);
  // A cancelled statement (its time-out passed) does not compute the scores.
  auto cancelled = new_cancel_flag();
  cancelled->cancel();
  for (const char* sql : {"SELECT * FROM betweenness()", "SELECT * FROM pagerank()",
                          "SELECT count(*) FROM generate_series(1, 2000000)"})
    EXPECT_EQ(e.run(sql, cancelled).message(), "statement cancelled") << sql;
}

TEST(FunctionLibrary, SuppliedTablesCarryTheFixedSet) {
  ArrayBuilder b(DataType::of(TypeId::Utf8));
  b.append_bytes("disk full on node 3");
  auto schema = std::make_shared<Schema>(Schema{{{"msg", DataType::of(TypeId::Utf8), true}}});
  std::vector<NamedTable> tables{{"logs", schema, {make_record_batch(schema, {b.finish().value()}, 1).value()}}};
  auto r = execute_sql_on_tables(tables, "SELECT bm25_match(msg, 'DISK'), time_bucket(60, 61) FROM logs", {});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(testing::show_rows(*r), "[[true,60]]");
  auto dist = execute_sql_on_tables(tables, "SELECT msg <-> '[1]' FROM logs", {});
  ASSERT_FALSE(dist.ok());
  EXPECT_EQ(dist.message(), "sql: function vector_l2(text, unknown) does not exist");
  EXPECT_FALSE(execute_sql_on_tables(tables, "SELECT * FROM pagerank()", {}).ok());
}

}  // namespace
}  // namespace ov::query::sql
