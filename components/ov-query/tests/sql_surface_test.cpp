// The SQL surface case by case: each statement with the rows it gives (as
// compact JSON) or its exact error text.
#include <gtest/gtest.h>

#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

using testing::Engine;

using testing::run_cases;

TEST(SqlSurface, ProjectionFilterAndOrder) {
  run_cases(Engine{}, {
      {"SELECT id, score FROM nodes ORDER BY id", R"([["a",5.0],["b",2.5]])"},
      {"SELECT id FROM nodes WHERE score > 3", R"([["a"]])"},
      {"SELECT id FROM nodes WHERE name = 'x'", R"([["a"]])"},
      {"SELECT id FROM nodes WHERE name IS NULL", R"([["b"]])"},
      {"SELECT nodes.id FROM nodes WHERE nodes.score = 5", R"([["a"]])"},
      {"SELECT n.id FROM nodes AS n ORDER BY n.score", R"([["b"],["a"]])"},
      {"SELECT id FROM nodes ORDER BY score DESC LIMIT 1", R"([["a"]])"},
      {"SELECT id FROM nodes ORDER BY id LIMIT 1 OFFSET 1", R"([["b"]])"},
      {"SELECT id FROM nodes ORDER BY id OFFSET 1", R"([["b"]])"},
      {"SELECT id FROM nodes ORDER BY id FETCH FIRST 1 ROWS ONLY", R"([["a"]])"},
      {"SELECT id FROM nodes ORDER BY id LIMIT ALL", R"([["a"],["b"]])"},
      {"SELECT id AS k FROM nodes ORDER BY k DESC", R"([["b"],["a"]])"},
      {"SELECT id FROM nodes ORDER BY 1 DESC", R"([["b"],["a"]])"},
      {"SELECT * FROM (SELECT 1 AS x) s", "[[1]]"},
      {"SELECT s.* FROM (SELECT 1 AS x, 2 AS y) s", "[[1,2]]"},
      {"SELECT", "[[]]"},
      {"SELECT id FROM nodes ORDER BY id LIMIT -1", "error: stream: LIMIT must not be negative"},
      {"SELECT id FROM nodes OFFSET -1", "error: stream: OFFSET must not be negative"},
  });
}

TEST(SqlSurface, NullOrderingFollowsPostgres) {
  run_cases(Engine{}, {
      {"SELECT x FROM (VALUES (1), (NULL), (2)) v(x) ORDER BY x", "[[1],[2],[null]]"},
      {"SELECT x FROM (VALUES (1), (NULL), (2)) v(x) ORDER BY x DESC", "[[null],[2],[1]]"},
      {"SELECT x FROM (VALUES (1), (NULL), (2)) v(x) ORDER BY x NULLS FIRST", "[[null],[1],[2]]"},
      {"SELECT x FROM (VALUES (1), (NULL), (2)) v(x) ORDER BY x DESC NULLS LAST", "[[2],[1],[null]]"},
      {"SELECT max(x) OVER (ORDER BY x DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM (VALUES (1), (NULL)) v(x)",
       "[[null],[1]]"},
  });
}

TEST(SqlSurface, NamesFoldAndColumnsAreNamedAsPostgresDoes) {
  Engine e;
  e.view->view_add_node("c", testing::props({{"Name", Value("upper")}, {"name", Value("lower")}}));
  run_cases(e, {
      {"SELECT Name FROM nodes WHERE id = 'c'", R"([["lower"]])"},
      {"SELECT \"Name\" FROM nodes WHERE id = 'c'", R"([["upper"]])"},
      {"SELECT NAME, \"Name\" FROM nodes WHERE id = 'c'", R"([["lower","upper"]])"},
  });
  auto names = [&](const char* sql) {
    auto r = e.run(sql);
    return r.ok() ? testing::show_columns(*r) : "error: " + r.message();
  };
  EXPECT_EQ(names("SELECT count(*) FROM nodes"), "count");
  EXPECT_EQ(names("SELECT 1, 1 AS one, upper('a'), CAST(1 AS text), '1'::int, score::text, "
                  "CASE WHEN true THEN 1 END, CASE WHEN true THEN id ELSE name END, coalesce(1, 2), "
                  "EXTRACT(year FROM TIMESTAMP '2024-01-01'), ARRAY[1], (SELECT 1 AS z) FROM nodes LIMIT 0"),
            "?column?,one,upper,text,int4,score,case,name,coalesce,extract,array,z");
  EXPECT_EQ(names("SELECT version(), format_type(23, NULL), pg_get_userbyid(10), pg_table_is_visible(1)"),
            "version(),format_type(Int64(23),NULL),pg_get_userbyid(Int64(10)),pg_table_is_visible(Int64(1))");
  EXPECT_EQ(names("VALUES (1, 'a')"), "column1,column2");
}

TEST(SqlSurface, Joins) {
  Engine e;
  e.view->view_add_node("c", testing::props({{"score", Value::i64(1)}}));
  e.view->view_add_edge("b", "c", testing::props({}));
  run_cases(e, {
      {"SELECT e.src, n.score FROM edges e JOIN nodes n ON n.id = e.dst ORDER BY 1", R"([["a",2.5],["b",1.0]])"},
      {"SELECT n.id, e.dst FROM nodes n LEFT JOIN edges e ON e.src = n.id ORDER BY 1", R"([["a","b"],["b","c"],["c",null]])"},
      {"SELECT n.id, e.src FROM edges e RIGHT JOIN nodes n ON e.dst = n.id ORDER BY 1", R"([["a",null],["b","a"],["c","b"]])"},
      {"SELECT a.x, b.x FROM (VALUES (1), (2)) a(x) FULL JOIN (VALUES (2), (3)) b(x) ON a.x = b.x ORDER BY 1, 2",
       "[[1,null],[2,2],[null,3]]"},
      {"SELECT count(*) FROM nodes a CROSS JOIN nodes b", "[[9]]"},
      {"SELECT count(*) FROM nodes a, nodes b WHERE a.id = b.id", "[[3]]"},
      {"SELECT x, y, z FROM (VALUES (1, 'a')) a(x, y) JOIN (VALUES (1, 'b')) b(x, z) USING (x)", R"([[1,"a","b"]])"},
      {"SELECT * FROM (VALUES (1, 'a')) a(x, y) NATURAL JOIN (VALUES (1, 'b')) b(x, z)", R"([[1,"a","b"]])"},
      {"SELECT x FROM (VALUES (1)) a(x) FULL JOIN (VALUES (2)) b(x) USING (x) ORDER BY x", "[[1],[2]]"},
      {"SELECT a.x FROM (VALUES (1)) a(x) JOIN (VALUES (1)) b(x) USING (x)", "[[1]]"},
      {"SELECT j.x FROM ((VALUES (1)) a(x) JOIN (VALUES (1)) b(x) USING (x)) AS j", "[[1]]"},
      {"SELECT x FROM (VALUES (1)) a(x), (VALUES (1)) b(x)", "error: sql: column reference \"x\" is ambiguous"},
      {"SELECT * FROM (VALUES (1)) a(x) JOIN (VALUES (1)) b(y) USING (x)",
       "error: sql: column \"x\" specified in USING clause does not exist in right table"},
      {"SELECT q.id FROM nodes n", "error: sql: missing FROM-clause entry for table \"q\""},
  });
}

TEST(SqlSurface, GroupingAggregatesAndHaving) {
  run_cases(Engine{}, {
      {"SELECT count(*), count(name), sum(score), avg(score), min(id), max(id) FROM nodes",
       R"([[2,1,7.5,3.75,"a","b"]])"},
      {"SELECT k, count(*) FROM (VALUES (1), (1), (2)) v(k) GROUP BY k ORDER BY k", "[[1,2],[2,1]]"},
      {"SELECT k % 2 AS p, sum(k) FROM (VALUES (1), (2), (3)) v(k) GROUP BY p ORDER BY p", "[[0,2],[1,4]]"},
      {"SELECT k + 1, count(*) FROM (VALUES (1), (1)) v(k) GROUP BY k + 1", "[[2,2]]"},
      {"SELECT k, count(*) FROM (VALUES (1), (1), (2)) v(k) GROUP BY 1 HAVING count(*) > 1", "[[1,2]]"},
      {"SELECT count(DISTINCT k) FROM (VALUES (1), (1), (2)) v(k)", "[[2]]"},
      {"SELECT count(*) FILTER (WHERE k > 1) FROM (VALUES (1), (2), (3)) v(k)", "[[2]]"},
      {"SELECT sum(k) FROM (VALUES (1)) v(k) WHERE false", "[[null]]"},
      {"SELECT count(*) FROM (VALUES (1)) v(k) WHERE false", "[[0]]"},
      {"SELECT string_agg(s, '-' ORDER BY s DESC) FROM (VALUES ('a'), ('c'), ('b')) v(s)", R"([["c-b-a"]])"},
      {"SELECT array_agg(k ORDER BY k) FROM (VALUES (3), (1), (NULL)) v(k)", "[[[1,3,null]]]"},
      {"SELECT bool_and(b), bool_or(b) FROM (VALUES (true), (false)) v(b)", "[[false,true]]"},
      {"SELECT stddev(x), var_pop(x) FROM (VALUES (1.0), (2.0), (3.0)) v(x)", "[[1.0,0.6666666666666666]]"},
      {"SELECT id, count(*) FROM nodes",
       "error: sql: column \"id\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT id FROM nodes GROUP BY score",
       "error: sql: column \"id\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT id FROM nodes WHERE count(*) > 1", "error: sql: aggregate functions are not allowed in WHERE"},
      {"SELECT sum(count(*)) FROM nodes", "error: sql: aggregate function calls cannot be nested"},
      {"SELECT sum(9223372036854775807) FROM (VALUES (1), (2)) v(k)", "error: stream: integer overflow"},
  });
}

TEST(SqlSurface, DistinctSetOperationsAndValues) {
  run_cases(Engine{}, {
      {"SELECT DISTINCT k FROM (VALUES (1), (1), (2)) v(k) ORDER BY k", "[[1],[2]]"},
      {"SELECT DISTINCT ON (k) k, s FROM (VALUES (1, 'b'), (1, 'a'), (2, 'c')) v(k, s) ORDER BY k, s",
       R"([[1,"a"],[2,"c"]])"},
      {"SELECT DISTINCT k FROM (VALUES (1), (2)) v(k) ORDER BY k + 1",
       "error: sql: for SELECT DISTINCT, ORDER BY expressions must appear in select list"},
      {"SELECT 1 UNION SELECT 1 UNION ALL SELECT 2 ORDER BY 1", "[[1],[2]]"},
      {"SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT 2 ORDER BY 1", "[[1],[1],[2]]"},
      {"SELECT k FROM (VALUES (1), (2), (2)) v(k) INTERSECT SELECT 2 ORDER BY 1", "[[2]]"},
      {"SELECT k FROM (VALUES (1), (2), (2), (2)) v(k) INTERSECT ALL SELECT k FROM (VALUES (2), (2)) w(k)", "[[2],[2]]"},
      {"SELECT k FROM (VALUES (1), (2), (2)) v(k) EXCEPT ALL SELECT 2 ORDER BY 1", "[[1],[2]]"},
      {"SELECT k FROM (VALUES (1), (2)) v(k) EXCEPT SELECT 2", "[[1]]"},
      {"(SELECT 1 AS x ORDER BY 1 LIMIT 1) UNION ALL (SELECT 2 LIMIT 1) ORDER BY x DESC", "[[2],[1]]"},
      {"SELECT 1 UNION SELECT 2.5 ORDER BY 1", "[[1.0],[2.5]]"},
      {"SELECT 'a' UNION SELECT 1", "error: stream: invalid input syntax for type bigint: \"a\""},
      {"SELECT 1, 2 UNION SELECT 3", "error: sql: each UNION query must have the same number of columns"},
      {"SELECT true UNION SELECT 1", "error: sql: UNION types boolean and bigint cannot be matched"},
      {"VALUES (1, 'a'), (2, 'b') ORDER BY 1 DESC LIMIT 1", R"([[2,"b"]])"},
      {"VALUES (1), (2.5)", "[[1.0],[2.5]]"},
      {"VALUES (1), ('x')", "error: sql: invalid input syntax for type bigint: \"x\""},
      {"VALUES (1, 2), (3)", "error: sql: VALUES lists must all be the same length"},
  });
}

TEST(SqlSurface, WithAndSubqueries) {
  run_cases(Engine{}, {
      {"WITH t AS (SELECT 1 AS x) SELECT x + 1 FROM t", "[[2]]"},
      {"WITH a(x) AS (SELECT 1), b AS (SELECT x + 1 AS y FROM a) SELECT y FROM b", "[[2]]"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 5) SELECT sum(n), count(*) FROM t",
       "[[15,5]]"},
      {"WITH RECURSIVE walk(node) AS (SELECT 'a' UNION SELECT e.dst FROM edges e JOIN walk w ON e.src = w.node) "
       "SELECT node FROM walk ORDER BY 1",
       R"([["a"],["b"]])"},
      {"WITH t AS (SELECT 1) SELECT * FROM t, t", "error: sql: table name \"t\" specified more than once"},
      {"SELECT id FROM nodes WHERE score = (SELECT max(score) FROM nodes)", R"([["a"]])"},
      {"SELECT id, (SELECT count(*) FROM edges e WHERE e.src = n.id) FROM nodes n ORDER BY 1", R"([["a",1],["b",0]])"},
      {"SELECT id FROM nodes n WHERE EXISTS (SELECT 1 FROM edges e WHERE e.dst = n.id)", R"([["b"]])"},
      {"SELECT id FROM nodes WHERE id IN (SELECT src FROM edges)", R"([["a"]])"},
      {"SELECT id FROM nodes WHERE id NOT IN (SELECT src FROM edges)", R"([["b"]])"},
      {"SELECT 3 > ALL (SELECT k FROM (VALUES (1), (2)) v(k)), 2 > ANY (SELECT k FROM (VALUES (1), (3)) v(k))",
       "[[true,true]]"},
      {"SELECT 1 = ANY (SELECT k FROM (VALUES (2), (NULL)) v(k))", "[[null]]"},
      {"SELECT ARRAY(SELECT k FROM (VALUES (2), (1)) v(k) ORDER BY k)", "[[[1,2]]]"},
      {"SELECT (SELECT id FROM nodes)",
       "error: stream: more than one row returned by a subquery used as an expression"},
      {"SELECT (SELECT id FROM nodes WHERE false)", "[[null]]"},
      {"SELECT (SELECT 1, 2)", "error: sql: subquery must return only one column"},
  });
}

TEST(SqlSurface, WindowFunctions) {
  run_cases(Engine{}, {
      {"SELECT k, row_number() OVER (ORDER BY k DESC) FROM (VALUES (1), (2), (3)) v(k) ORDER BY k", "[[1,3],[2,2],[3,1]]"},
      {"SELECT k, rank() OVER w, dense_rank() OVER w FROM (VALUES (1), (1), (2)) v(k) WINDOW w AS (ORDER BY k) ORDER BY k",
       "[[1,1,1],[1,1,1],[2,3,2]]"},
      {"SELECT g, k, sum(k) OVER (PARTITION BY g ORDER BY k) FROM (VALUES ('a', 1), ('a', 2), ('b', 5)) v(g, k) ORDER BY g, k",
       R"([["a",1,1],["a",2,3],["b",5,5]])"},
      {"SELECT k, lag(k) OVER (ORDER BY k), lead(k, 1, 0) OVER (ORDER BY k) FROM (VALUES (1), (2)) v(k)",
       "[[1,null,2],[2,1,0]]"},
      {"SELECT first_value(k) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM (VALUES (1), (2), (3)) v(k)",
       "[[1],[1],[2]]"},
      {"SELECT ntile(2) OVER (ORDER BY k), percent_rank() OVER (ORDER BY k) FROM (VALUES (1), (2)) v(k)",
       "[[1,0.0],[2,1.0]]"},
      {"SELECT k FROM (VALUES (1)) v(k) WHERE row_number() OVER () = 1",
       "error: sql: window functions are not allowed in WHERE"},
      {"SELECT row_number() FROM nodes", "error: sql: window function row_number requires an OVER clause"},
  });
}

TEST(SqlSurface, ArithmeticFollowsPostgresTypes) {
  run_cases(Engine{}, {
      {"SELECT 7 / 2, -7 / 2, 7 % 3, -7 % 3, 7.0 / 2, 2 ^ 10", "[[3,-3,1,-1,3.5,1024.0]]"},
      {"SELECT 9223372036854775807 + 1", "error: stream: bigint out of range"},
      {"SELECT -9223372036854775807 - 2", "error: stream: bigint out of range"},
      {"SELECT 4611686018427387904 * 2", "error: stream: bigint out of range"},
      {"SELECT -(-9223372036854775807 - 1)", "error: stream: bigint out of range"},
      {"SELECT (-9223372036854775807 - 1) / -1", "error: stream: bigint out of range"},
      {"SELECT 1 / 0", "error: stream: division by zero"},
      {"SELECT 1 % 0", "error: stream: division by zero"},
      {"SELECT 1.5 / 0", "error: stream: division by zero"},
      {"SELECT 5 + 2.5, 1 + '2', '3'::float8 * 2", "[[7.5,3,6.0]]"},
      {"SELECT 'a' + 1", "error: sql: invalid input syntax for type bigint: \"a\""},
      {"SELECT name + 1 FROM nodes", "error: sql: operator does not exist: text + bigint"},
      {"SELECT true = 1", "error: sql: operator does not exist: boolean = bigint"},
      {"SELECT abs(-3), abs(-2.5), round(2.5), round(2.345, 2), floor(2.7), ceil(2.1), trunc(-2.7), sqrt(16)",
       "[[3,2.5,3.0,2.35,2.0,3.0,-2.0,4.0]]"},
      {"SELECT mod(7, 3), div(7, 2), power(2, 3), ln(1), log(100), log(2, 8), exp(0), sign(-3), pi() > 3",
       "[[1,3,8.0,0.0,2.0,3.0,1.0,-1.0,true]]"},
      {"SELECT sqrt(-1)", "error: stream: cannot take square root of a negative number"},
      {"SELECT ln(0)", "error: stream: cannot take logarithm of zero"},
      {"SELECT 1 < 2, 2 <= 1, 1 <> 2, 1 != 1, 1 IS DISTINCT FROM NULL, NULL IS NOT DISTINCT FROM NULL",
       "[[true,false,true,false,true,true]]"},
      {"SELECT 2 BETWEEN 1 AND 3, 5 NOT BETWEEN 1 AND 3, 2 BETWEEN SYMMETRIC 3 AND 1", "[[true,true,true]]"},
      {"SELECT 1 IN (1, 2), 3 NOT IN (1, 2), 3 IN (1, NULL), 2 = ANY (ARRAY[1, 2]), 2 = ALL (ARRAY[2, 3])",
       "[[true,true,null,true,false]]"},
      {"SELECT (1, 'a') = (1, 'a'), (1, 2) < (1, 3)", "[[true,true]]"},
      {"SELECT NOT true, true AND NULL, false AND NULL, true OR NULL, NULL IS NULL", "[[false,null,false,true,true]]"},
      {"SELECT 1 WHERE 1", "error: sql: argument of WHERE must be type boolean, not type bigint"},
  });
}

TEST(SqlSurface, CastsAndLiterals) {
  run_cases(Engine{}, {
      {"SELECT '12'::int, CAST('2.5' AS float8), 'yes'::bool, 'off'::boolean, 7::text, 2.5::text, true::text",
       R"([[12,2.5,true,false,"7","2.5","true"]])"},
      {"SELECT 2.5::int, 3.5::int, (-2.5)::int", "[[2,4,-2]]"},
      {"SELECT 1e20::int", "error: stream: bigint out of range"},
      {"SELECT 'x'::int", "error: sql: invalid input syntax for type bigint: \"x\""},
      {"SELECT name::int FROM nodes WHERE id = 'a'", "error: stream: invalid input syntax for type bigint: \"x\""},
      {"SELECT 'maybe'::bool", "error: sql: invalid input syntax for type boolean: \"maybe\""},
      {"SELECT 0.1::float8::text, 1e20::text, 1e-5::text, 100000000000000::float8::text",
       R"([["0.1","1e+20","1e-05","100000000000000"]])"},
      {"SELECT '\\x0102'::bytea, 'ab'::bytea::text", R"([[[1,2],"\\x6162"]])"},
      {"SELECT 1::bool, 0::boolean, true::int", "[[true,false,1]]"},
      {"SELECT '{1,2,NULL}'::int[], ARRAY['a', 'b']::text, '[1, 2.5]'::vector", R"([[[1,2,null],"{a,b}",[1.0,2.5]]])"},
      {"SELECT ARRAY[]::int[], cardinality(ARRAY[1, 2]), array_length(ARRAY[1, 2, 3], 1)", "[[[],2,3]]"},
      {"SELECT (ARRAY[10, 20])[1], (ARRAY[10, 20])[3], array_to_string(ARRAY[1, NULL, 3], ',', '*')",
       R"([[10,null,"1,*,3"]])"},
      {"SELECT 'x'::nosuchtype", "error: sql: type \"nosuchtype\" does not exist"},
      {"SELECT true::timestamp", "error: sql: cannot cast type boolean to timestamp without time zone"},
  });
}

TEST(SqlSurface, StringFunctionsAndPatterns) {
  run_cases(Engine{}, {
      {"SELECT 'a' LIKE 'A', 'a' ILIKE 'A', 'abc' LIKE 'a%', 'abc' LIKE '_b_', 'a%c' LIKE 'a\\%c', 'abc' NOT LIKE '%d'",
       "[[false,true,true,true,true,true]]"},
      {"SELECT 'ÄbC' ILIKE 'äbc', 'a_c' LIKE 'a!_c' ESCAPE '!', 'abc' ~ 'b+', 'ABC' ~* 'b', 'abc' !~ 'z'",
       "[[true,true,true,true,true]]"},
      {"SELECT 'x' LIKE 'x\\'", "error: stream: LIKE pattern must not end with escape character"},
      {"SELECT upper('äb'), lower('ÄB'), initcap('hello wORLD'), length('äb'), octet_length('äb')",
       R"([["ÄB","äb","Hello World",2,3]])"},
      {"SELECT substring('hello', 2, 3), substr('hello', 0, 3), substring('hello' FROM 3), position('l' IN 'hello')",
       R"([["ell","he","llo",3]])"},
      {"SELECT substr('abc', 1, -1)", "error: stream: negative substring length not allowed"},
      {"SELECT trim('  a  '), ltrim('xxa', 'x'), rtrim('axx', 'x'), btrim('xax', 'x'), trim(BOTH 'x' FROM 'xax')",
       R"([["a","a","a","a","a"]])"},
      {"SELECT lpad('7', 3, '0'), rpad('ab', 4, 'xy'), lpad('abc', 2), left('hello', 2), right('hello', -2)",
       R"([["007","abxy","ab","he","llo"]])"},
      {"SELECT repeat('ab', 3), reverse('äbc'), split_part('a,b,c', ',', 2), split_part('a,b,c', ',', -1)",
       R"([["ababab","cbä","b","c"]])"},
      {"SELECT replace('aXbX', 'X', '-'), strpos('hello', 'll'), starts_with('hello', 'he'), md5('abc')",
       R"([["a-b-",3,true,"900150983cd24fb0d6963f7d28e17f72"]])"},
      {"SELECT concat('a', 1, NULL, 2.5), concat_ws('-', 'a', NULL, 'b'), 'n' || 1 || true, 'a' || NULL",
       R"([["a12.5","a-b","n1true",null]])"},
      {"SELECT ascii('A'), chr(66), to_hex(255), translate('abc', 'ab', 'x'), quote_ident('A b'), quote_literal('it''s')",
       R"([[65,"B","ff","xc","\"A b\"","'it''s'"]])"},
      {"SELECT regexp_replace('a1b22', '[0-9]+', '#', 'g'), regexp_match('key=val', '(\\w+)=(\\w+)')",
       R"([["a#b#","[key, val]"]])"},
      {"SELECT 'a' ~ '('", "error: stream: invalid regular expression: missing ): ("},
  });
}

TEST(SqlSurface, DatesTimesAndIntervals) {
  run_cases(Engine{}, {
      {"SELECT TIMESTAMP '2024-01-31 00:00:01.5', DATE '2024-01-31', TIMESTAMP '2024-01-31 00:00:00.000001'",
       R"([["2024-01-31T00:00:01.500","2024-01-31","2024-01-31T00:00:00.000001"]])"},
      {"SELECT TIMESTAMP '2024-01-31' + INTERVAL '1 month', DATE '2024-02-28' + 1, DATE '2024-03-01' - DATE '2024-02-01'",
       R"([["2024-02-29T00:00:00","2024-02-29",29]])"},
      {"SELECT TIMESTAMP '2024-01-01 10:00' - TIMESTAMP '2024-01-01 08:30', INTERVAL '1 day' * 2, INTERVAL '2 hours' / 4",
       R"([["01:30:00","2 days","00:30:00"]])"},
      {"SELECT INTERVAL '1 year 2 months 3 days 04:05:06.5', INTERVAL '-1 day', INTERVAL '90 minutes'",
       R"([["1 year 2 mons 3 days 04:05:06.5","-1 days","01:30:00"]])"},
      {"SELECT EXTRACT(year FROM TIMESTAMP '2024-03-05 06:07:08.5'), date_part('month', DATE '2024-03-05'), "
       "EXTRACT(second FROM TIMESTAMP '2024-03-05 06:07:08.5'), EXTRACT(epoch FROM TIMESTAMP '1970-01-02'), "
       "EXTRACT(dow FROM DATE '2024-03-05'), EXTRACT(doy FROM DATE '2024-03-05'), EXTRACT(hour FROM INTERVAL '3 hours')",
       "[[2024.0,3.0,8.5,86400.0,2.0,65.0,3.0]]"},
      {"SELECT date_trunc('month', TIMESTAMP '2024-03-05 06:07'), date_trunc('week', TIMESTAMP '2024-03-07'), "
       "date_trunc('hour', TIMESTAMP '2024-03-05 06:07:08')",
       R"([["2024-03-01T00:00:00","2024-03-04T00:00:00","2024-03-05T06:00:00"]])"},
      {"SELECT TIMESTAMP '2024-01-01 00:00:00+02', to_timestamp(86400), make_date(2024, 2, 29)",
       R"([["2023-12-31T22:00:00","1970-01-02T00:00:00","2024-02-29"]])"},
      {"SELECT TIMESTAMP '2024-01-01 10:00'::text, DATE '2024-01-01'::text, TIMESTAMP '2024-01-01 10:00' > DATE '2024-01-01'",
       R"([["2024-01-01 10:00:00","2024-01-01",true]])"},
      {"SELECT age(TIMESTAMP '2024-03-01', TIMESTAMP '2023-01-15')", R"([["1 year 1 mon 15 days"]])"},
      {"SELECT now() = CURRENT_TIMESTAMP, now() = now()", "[[true,true]]"},
      {"SELECT DATE '2024-02-30'", "error: sql: date/time field value out of range: \"2024-02-30\""},
      {"SELECT INTERVAL 'soon'", "error: sql: invalid input syntax for type interval: \"soon\""},
      {"SELECT EXTRACT(fortnight FROM DATE '2024-01-01')",
       "error: stream: unit \"fortnight\" not recognized for type date"},
  });
}

TEST(SqlSurface, CaseCoalesceAndSessionValues) {
  run_cases(Engine{}, {
      {"SELECT CASE WHEN score > 3 THEN 'big' ELSE 'small' END FROM nodes ORDER BY id", R"([["big"],["small"]])"},
      {"SELECT CASE id WHEN 'a' THEN 1 WHEN 'b' THEN 2.5 END FROM nodes ORDER BY id", "[[1.0],[2.5]]"},
      {"SELECT CASE WHEN false THEN 1 END", "[[null]]"},
      {"SELECT CASE WHEN true THEN 1 ELSE 'x' END", "error: sql: invalid input syntax for type bigint: \"x\""},
      {"SELECT CASE WHEN true THEN 1 ELSE true END", "error: sql: CASE types bigint and boolean cannot be matched"},
      {"SELECT coalesce(name, id) FROM nodes ORDER BY id", R"([["x"],["b"]])"},
      {"SELECT coalesce(NULL, 2, 3), nullif(1, 1), nullif(1, 2)", "[[2,null,1]]"},
      {"SELECT current_user, session_user, current_schema, current_catalog, current_database()",
       R"([["doxal","doxal","public","orvane","orvane"]])"},
  });
}

TEST(SqlSurface, ShowExplainAndRefusals) {
  Engine e;
  run_cases(e, {
      {"SHOW server_version", R"([["16.6"]])"},
      {"SHOW timezone", R"([["UTC"]])"},
      {"SHOW nothing_here", "error: sql: unrecognized configuration parameter \"nothing_here\""},
      {"SELECT 1; SELECT 2", "error: sql: multiple statements per query are not supported"},
      {"SELEC 1", "error: sql: syntax error at or near \"SELEC\""},
      {"SELECT 'x", "error: sql: unterminated quoted string at or near \"'x\""},
      {"INSERT INTO nodes (id) VALUES ('q')", "error: sql: INSERT is not supported: the SQL engine only runs queries"},
      {"UPDATE nodes SET x = 1", "error: sql: UPDATE is not supported: the SQL engine only runs queries"},
      {"CREATE TABLE t (x int)", "error: sql: CREATE TABLE is not supported: the SQL engine only runs queries"},
      {"SET search_path = public", "error: sql: SET is not supported: the SQL engine only runs queries"},
      {"SELECT * FROM nodes FOR UPDATE",
       "error: sql: SELECT ... FOR UPDATE/SHARE is not supported: the SQL engine only runs queries"},
      {"WITH d AS (DELETE FROM nodes RETURNING id) SELECT * FROM d",
       "error: sql: data-modifying statements in WITH are not supported: the SQL engine only runs queries"},
      {"SELECT * FROM missing", "error: sql: relation \"missing\" does not exist"},
      {"SELECT nope FROM nodes", "error: sql: column \"nope\" does not exist"},
      {"SELECT nofunc(1)", "error: sql: function nofunc(bigint) does not exist"},
      {"SELECT upper(1)", "error: sql: function upper(bigint) does not exist"},
      {"SELECT 1 <-> 2", "[[null]]"},
      {"SELECT x FROM nodes n, LATERAL (SELECT n.id AS x) s", "error: sql: LATERAL is not supported"},
      {"SELECT $1", "error: sql: there is no parameter $1"},
      {"", "[]"},
  });
  EXPECT_EQ(e.rows(std::string("SELECT\0 1", 9)), "error: sql: invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_EQ(e.rows("SELECT '\xff'"), "error: sql: invalid byte sequence for encoding \"UTF8\"");
  auto plan = e.run("EXPLAIN SELECT * FROM nodes WHERE id = 'a'");
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_EQ(testing::show_columns(*plan), "QUERY PLAN");
  ASSERT_FALSE(plan->rows.empty());
}

TEST(SqlSurface, DeepNestingIsRefusedNotCrashed) {
  Engine e;
  std::string deep = "SELECT 1";
  for (int i = 0; i < 20000; ++i) deep += "+1";
  EXPECT_EQ(e.rows(deep), "error: sql: statement nesting exceeds 1000 levels");
  std::string parens = "SELECT " + std::string(2000, '(') + "1" + std::string(2000, ')');
  EXPECT_EQ(e.rows(parens), "error: sql: statement nesting exceeds 1000 levels");
  std::string wide = "SELECT 1";
  for (int i = 0; i < 1500; ++i) wide += ", " + std::to_string(i) + " + 1";
  EXPECT_TRUE(e.run(wide).ok());
  std::string ors = "SELECT 1 WHERE false";
  for (int i = 0; i < 5000; ++i) ors += " OR 1 = " + std::to_string(i);
  EXPECT_EQ(e.rows(ors), "[[1]]");
}

}  // namespace
}  // namespace ov::query::sql
