#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/rdf/projection.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/sparql/parser.hpp"

namespace ov::rdf::sparql {
namespace {

using ov::types::Object;
using ov::types::Value;

ov::core::GraphView view_of_turtle(const std::string& ttl) {
  ov::core::DoxalGraph g;
  auto triples = parse_turtle(ttl);
  EXPECT_TRUE(triples.ok()) << (triples.ok() ? "" : triples.message());
  EXPECT_TRUE(add_triples_to_graph(g, *triples).ok());
  return ov::core::build_graph_view(g);
}

const char* kData = R"(
@prefix e: <urn:e:> .
e:a e:knows e:b ; e:name "Ann" ; e:age "30"^^<http://www.w3.org/2001/XMLSchema#integer> .
e:b e:knows e:c ; e:name "Bob" .
e:c e:knows e:a ; e:name "Cid" ; e:age "9"^^<http://www.w3.org/2001/XMLSchema#integer> .
e:d e:name "Dee" .
)";

// Each solution as "var=text" joined by spaces, sorted; rows sorted too
// unless `ordered`.
std::vector<std::string> rows(const ov::core::GraphView& v, const std::string& q, bool ordered = false) {
  auto r = run_sparql_query(v, q, {});
  EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.message());
  if (!r.ok()) return {};
  auto sel = sparql_outcome_to_solutions(std::move(r).value());
  std::vector<std::string> out;
  for (const auto& s : sel.solutions) {
    std::vector<std::string> cells;
    for (const auto& var : sel.vars) {
      auto it = s.find(var);
      cells.push_back(var + "=" + (it == s.end() ? "-" : it->second.text));
    }
    std::string line;
    for (const auto& c : cells) line += (line.empty() ? "" : " ") + c;
    out.push_back(line);
  }
  if (!ordered) std::sort(out.begin(), out.end());
  return out;
}

using Rows = std::vector<std::string>;

TEST(SparqlQuery, GraphPatterns) {
  auto v = view_of_turtle(kData);
  struct Case {
    const char* query;
    Rows want;
  } cases[] = {
      {"SELECT ?n WHERE { ?s <urn:e:knows> <urn:e:b> . ?s <urn:e:name> ?n }", {"n=Ann"}},
      {"PREFIX e: <urn:e:> SELECT ?s ?a WHERE { ?s e:name ?n OPTIONAL { ?s e:age ?a } } ",
       {"s=<urn:e:a> a=30", "s=<urn:e:b> a=-", "s=<urn:e:c> a=9", "s=<urn:e:d> a=-"}},
      {"PREFIX e: <urn:e:> SELECT ?n WHERE { ?s e:name ?n FILTER(?n != \"Bob\" && ?n < \"x\") }", {}},
      {"PREFIX e: <urn:e:> SELECT ?n WHERE { ?s e:name ?n FILTER(?n IN (\"Bob\", \"Dee\")) }", {"n=Bob", "n=Dee"}},
      {"PREFIX e: <urn:e:> SELECT ?s WHERE { { ?s e:age 30 } UNION { ?s e:age 9 } }", {"s=<urn:e:a>", "s=<urn:e:c>"}},
      {"PREFIX e: <urn:e:> SELECT ?s WHERE { ?s e:name ?n MINUS { ?s e:knows ?x } }", {"s=<urn:e:d>"}},
      {"PREFIX e: <urn:e:> SELECT ?s ?x WHERE { ?s e:name ?n VALUES ?x { 1 2 } FILTER(?n = \"Ann\") }",
       {"s=<urn:e:a> x=1", "s=<urn:e:a> x=2"}},
      {"PREFIX e: <urn:e:> SELECT ?o WHERE { e:a e:knows+ ?o }", {"o=<urn:e:a>", "o=<urn:e:b>", "o=<urn:e:c>"}},
      {"PREFIX e: <urn:e:> SELECT ?o WHERE { e:a e:knows/e:knows ?o }", {"o=<urn:e:c>"}},
      {"PREFIX e: <urn:e:> SELECT ?o WHERE { e:a ^e:knows ?o }", {"o=<urn:e:c>"}},
      {"PREFIX e: <urn:e:> SELECT ?g WHERE { GRAPH ?g { e:a e:knows ?o } }", {"g=<urn:ov:graph:default>"}},
      {"PREFIX e: <urn:e:> SELECT ?d WHERE { e:a e:age ?a BIND(?a * 2 AS ?d) }", {"d=60"}},
      {"SELECT ?x WHERE { }", {"x=-"}},
      {"PREFIX e: <urn:e:> SELECT ?s WHERE { ?s e:name ?n FILTER NOT EXISTS { ?s e:age ?a } }",
       {"s=<urn:e:b>", "s=<urn:e:d>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rows(v, c.query), c.want);
  }
}

TEST(SparqlQuery, ExpressionValues) {
  auto v = view_of_turtle("<urn:e:s> <urn:e:p> \"x\" .");
  struct Case {
    const char* expr;
    const char* want;  // "-" for no value
  } cases[] = {
      {"7 / 2", "3.5"},
      {"1 / 0", "-"},
      {"0 / 0", "-"},
      {"2 * 1e308", "inf"},
      {"6 / 3", "2"},
      {"-(0)", "0"},
      {"1e20", "1e20"},
      {"1e20 + 0", "100000000000000000000"},
      {"\"a\" + 1", "-"},
      {"COALESCE(?unbound, 5)", "5"},
      {"IF(?unbound, 1, 2)", "2"},
      {"IF(true, 1, 1/0)", "1"},
      {"MD5(\"abc\")", "900150983cd24fb0d6963f7d28e17f72"},
      {"TIMEZONE(\"2024-01-01T10:00:00+05:30\")", "PT5H30M"},
      {"TIMEZONE(\"2024-01-01T10:00:00-08:00\")", "-PT8H"},
      {"SUBSTR(\"abcdef\", 2, 3)", "bcd"},
      {"STRLEN(\"h\u00e9llo\")", "5"},
      {"UCASE(\"stra\u00dfe\")", "STRASSE"},
      {"ENCODE_FOR_URI(\"a b\u00e9\")", "a%20b%C3%A9"},
      {"REPLACE(\"abcabc\", \"b(c)\", \"[$1]\")", "a[c]a[c]"},
      {"REGEX(\"Hello\", \"^h\", \"i\")", "true"},
      {"STRAFTER(\"abc\", \"\")", "abc"},
      {"STRBEFORE(\"abc\", \"a\")", ""},
      {"ROUND(-2.5)", "-2"},
      {"DATATYPE(12)", "<http://www.w3.org/2001/XMLSchema#integer>"},
      {"1 = 1.0", "true"},
      {"<urn:a> = \"urn:a\"", "true"},
      {"isNUMERIC(\"NaN\")", "true"},
      {"SUBJECT(TRIPLE(<urn:s>, <urn:p>, \"o\"))", "<urn:s>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = rows(v, std::string("SELECT ?v WHERE { BIND(") + c.expr + " AS ?v) }");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], std::string("v=") + c.want);
  }
  auto u = rows(v, "SELECT ?u WHERE { BIND(STRUUID() AS ?u) }");
  ASSERT_EQ(u.size(), 1u);
  std::string id = u[0].substr(2);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[13], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(uuid_text(), uuid_text());
}

TEST(SparqlQuery, GeoSparqlFunctions) {
  auto v = view_of_turtle("<urn:e:s> <urn:e:p> \"x\" .");
  const std::string prologue =
      "PREFIX geof: <http://www.opengis.net/def/function/geosparql/> "
      "PREFIX uom: <http://www.opengis.net/def/uom/OGC/1.0/> ";
  const std::string square = "\"POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))\"";
  struct Case {
    std::string expr;
    const char* want;  // "-" for no value
  } cases[] = {
      {"geof:sfWithin(\"POINT(1 1)\", " + square + ")", "true"},
      {"geof:sfWithin(" + square + ", \"POINT(1 1)\")", "false"},
      {"geof:sfContains(" + square + ", \"POINT(1 1)\")", "true"},
      {"geof:sfDisjoint(\"POINT(9 9)\", " + square + ")", "true"},
      {"geof:sfWithin(\"<http://www.opengis.net/def/crs/OGC/1.3/CRS84>  POINT(1 1)\", " + square + ")", "true"},
      {"geof:sfWithin(\"srid=4326;POINT(1 1)\", \"SRID=4326; " + square.substr(1) + ")", "true"},
      {"geof:rcc8eq(\"POINT(1 1)\", \"POINT(1 1)\")", "true"},
      {"geof:rcc8tpp(\"POINT(1 1)\", \"POINT(1 1)\")", "false"},
      {"geof:rcc8ntpp(\"POINT(1 1)\", \"POINT(1 1)\")", "false"},
      {"geof:rcc8ntpp(\"POLYGON((1 1, 2 1, 2 2, 1 2, 1 1))\", " + square + ")", "true"},
      {"geof:rcc8tpp(\"POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))\", " + square + ")", "true"},
      {"geof:ehCovers(" + square + ", \"POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))\")", "true"},
      {"geof:SFWITHIN(\"POINT(1 1)\", " + square + ")", "-"},
      {"geof:sfWithin(\"POINT(1 1)\")", "-"},
      {"geof:sfWithin(<urn:a>, " + square + ")", "-"},
      {"geof:sfWithin(5, " + square + ")", "-"},
      {"geof:sfWithin(\"<urn:crs POINT(1 1)\", " + square + ")", "-"},
      {"geof:distance(\"POINT(0 0)\", \"POINT(3 4)\")", "5"},
      {"geof:distance(\"POINT(0 0)\", \"POINT(0 1)\", uom:metre)", "111195.07973463158"},
      {"geof:distance(\"POINT(0 0)\", \"POINT(0 1)\", \"METRE\")", "111195.07973463158"},
      {"geof:distance(\"POINT(0 0)\", \"POINT(3 4)\", \"degree\")", "5"},
      {"geof:buffer(\"POINT(2 3)\", 0)", "POINT (2 3)"},
      {"geof:buffer(\"POINT(2 3)\", 0, uom:metre)", "POINT (2 3)"},
      {"geof:buffer(\"POINT(2 3)\", \"wide\")", "-"},
      {"geof:(\"POINT(1 1)\", \"POINT(1 1)\")", "-"},
      {"<http://www.w3.org/2001/XMLSchema#integer>(\"5\")", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = rows(v, prologue + "SELECT ?v WHERE { BIND(" + c.expr + " AS ?v) }");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], std::string("v=") + c.want);
  }
  auto poly = rows(v, prologue + "SELECT ?v WHERE { BIND(geof:buffer(\"POINT(0 0)\", 1) AS ?v) }");
  ASSERT_EQ(poly.size(), 1u);
  EXPECT_TRUE(poly[0].starts_with("v=POLYGON ((")) << poly[0];

  // In a FILTER the relations decide; distance and buffer are errors there.
  struct FilterCase {
    std::string condition;
    std::size_t rows;
  } filters[] = {
      {"geof:sfWithin(\"POINT(1 1)\", " + square + ")", 1},
      {"!geof:sfWithin(\"POINT(9 9)\", " + square + ")", 1},
      {"geof:sfIntersects(\"POINT(9 9)\", " + square + ")", 0},
      {"geof:distance(\"POINT(0 0)\", \"POINT(3 4)\")", 0},
      {"geof:buffer(\"POINT(0 0)\", 1)", 0},
      {"geof:sfWithin(?unbound, " + square + ")", 0},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.condition);
    EXPECT_EQ(rows(v, prologue + "SELECT ?s WHERE { ?s ?p ?o FILTER(" + f.condition + ") }").size(), f.rows);
  }
}

TEST(SparqlQuery, OrderGroupsAndAggregates) {
  auto v = view_of_turtle(R"(
    <urn:e:1> <urn:e:k> "10" . <urn:e:2> <urn:e:k> "9" . <urn:e:3> <urn:e:k> "b" .
    <urn:e:4> <urn:e:k> <urn:e:x> . <urn:e:5> <urn:e:k> _:bn . <urn:e:6> <urn:e:other> "z" .
  )");
  EXPECT_EQ(rows(v, "SELECT ?o WHERE { ?s ?p ?z OPTIONAL { ?s <urn:e:k> ?o } } ORDER BY ?o", true),
            (Rows{"o=-", "o=_:bn", "o=<urn:e:x>", "o=9", "o=10", "o=b"}));
  EXPECT_EQ(rows(v, "SELECT ?o WHERE { ?s ?p ?z OPTIONAL { ?s <urn:e:k> ?o } } ORDER BY DESC(?o)", true),
            (Rows{"o=b", "o=10", "o=9", "o=<urn:e:x>", "o=_:bn", "o=-"}));

  auto g = view_of_turtle(R"(
    <urn:e:1> <urn:e:g> "b" ; <urn:e:v> "1" . <urn:e:2> <urn:e:g> "a" ; <urn:e:v> "2" .
    <urn:e:3> <urn:e:g> "B" ; <urn:e:v> "x" . <urn:e:4> <urn:e:g> "b" ; <urn:e:v> "x" .
  )");
  EXPECT_EQ(rows(g, "SELECT ?k (COUNT(*) AS ?n) WHERE { ?s <urn:e:g> ?k } GROUP BY ?k", true),
            (Rows{"k=B n=1", "k=a n=1", "k=b n=2"}));
  EXPECT_EQ(rows(g, "SELECT (SUM(?v) AS ?s) (AVG(?v) AS ?a) (MIN(?v) AS ?lo) (COUNT(DISTINCT ?v) AS ?d) "
                    "(GROUP_CONCAT(?v) AS ?all) WHERE { ?x <urn:e:v> ?v }"),
            (Rows{"s=3 a=1.5 lo=1 d=3 all=" + rows(g, "SELECT (GROUP_CONCAT(?v) AS ?c) WHERE { ?x <urn:e:v> ?v }")[0].substr(2)}));
  EXPECT_EQ(rows(g, "SELECT (COUNT(*) AS ?n) WHERE { ?x <urn:e:none> ?v }"), Rows{});
  EXPECT_EQ(rows(g, "SELECT ?k WHERE { ?s <urn:e:g> ?k } GROUP BY ?k HAVING (COUNT(*) > 1)"), Rows{"k=b"});
  EXPECT_EQ(rows(g, "SELECT DISTINCT ?k WHERE { ?s <urn:e:g> ?k } ORDER BY ?k LIMIT 2 OFFSET 1", true),
            (Rows{"k=a", "k=b"}));
}

TEST(SparqlQuery, NamingOptionsAndForms) {
  EXPECT_EQ(sparql_naming_options("", "camel"), (SparqlNamingOptions{std::nullopt, false}));
  EXPECT_EQ(sparql_naming_options("urn:ex:", "CAMEL"), (SparqlNamingOptions{"urn:ex:", true}));
  EXPECT_EQ(sparql_naming_options("urn:ex:", "camelCase"), (SparqlNamingOptions{"urn:ex:", false}));
  SparqlNamingOptions ex{"urn:ex:", false}, camel{"urn:ex:", true}, none{};
  EXPECT_EQ(mint_node_iri(ex, "red apple"), "<urn:ex:red_apple>");
  EXPECT_EQ(mint_node_iri(ex, "<urn:other:b>"), "<urn:other:b>");
  EXPECT_EQ(mint_node_iri(ex, "_:b1"), "_:b1");
  EXPECT_EQ(mint_node_iri(ex, "_"), "<urn:ex:_>");
  EXPECT_EQ(mint_node_iri(none, "red apple"), "red apple");
  EXPECT_EQ(mint_class_iri(camel, "has_friend"), "<urn:ex:HasFriend>");
  EXPECT_EQ(mint_class_iri(camel, "__x__"), "<urn:ex:X>");
  EXPECT_EQ(mint_class_iri(camel, "abc1def"), "<urn:ex:Abc1Def>");
  EXPECT_EQ(mint_class_iri(ex, "research paper"), "<urn:ex:research_paper>");
  EXPECT_FALSE(mint_class_iri(none, "x").has_value());
  EXPECT_EQ(predicate_text(ex, "knows"), "urn:ex:knows");
  EXPECT_EQ(predicate_text(ex, "a://b"), "a://b");
  EXPECT_EQ(predicate_text(none, "knows"), "knows");
  EXPECT_EQ(property_value_text(Value(true)), "true");
  EXPECT_EQ(property_value_text(Value::f64(2.0)), "2.0");
  EXPECT_FALSE(property_value_text(Value(ov::types::Array{})).has_value());
  EXPECT_TRUE(parse_resource_text("<urn:ex:a>").has_value());
  EXPECT_FALSE(parse_resource_text("<>").has_value());
  EXPECT_FALSE(parse_resource_text("_:").has_value());

  auto table = solutions_to_table({"a", "b"}, {{{"b", SolutionValue::literal("x")}}});
  EXPECT_EQ(table.rows, (std::vector<std::vector<std::optional<std::string>>>{{std::nullopt, "x"}}));
  auto ask = sparql_outcome_to_solutions(AskAnswer{true});
  EXPECT_EQ(ask.vars, std::vector<std::string>{"ask"});
  EXPECT_EQ(ask.solutions[0].at("ask"), SolutionValue::literal("true"));

  // DESCRIBE over plain ids with a base IRI: edge, class, then property triples.
  ov::core::DoxalGraph g;
  ASSERT_TRUE(g.add_node("item-a", *ov::core::encode_value(Value(Object{{"type", Value("Person")}, {"age", Value::u64(30)}}))).ok());
  ASSERT_TRUE(g.add_node("item-b", *ov::core::encode_value(Value(Object{}))).ok());
  ASSERT_TRUE(g.add_edge("item-b", "item-a", *ov::core::encode_value(Value(Object{{"type", Value("knows")}}))).ok());
  auto v = ov::core::build_graph_view(g);
  auto d = run_sparql_query(v, "DESCRIBE <urn:ex:item-a>", ex);
  ASSERT_TRUE(d.ok()) << d.message();
  auto& triples = std::get<GraphAnswer>(*d).triples;
  std::vector<std::string> texts;
  for (const auto& t : triples) texts.push_back(triple_text(t));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "<urn:ex:item-b> <urn:ex:knows> <urn:ex:item-a>",
                       "<urn:ex:item-a> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <urn:ex:Person>",
                       "<urn:ex:item-a> <urn:ex:age> \"30\""}));
  auto empty = run_sparql_query(v, "DESCRIBE ?x WHERE { ?x ?p ?o }", none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(std::get<GraphAnswer>(*empty).triples.empty());

  auto c = run_sparql_query(view_of_turtle("<urn:e:s> <urn:e:p> \"1\" ; <urn:e:q> \"2\" ; <urn:e:r> \"2\" ."),
                            "CONSTRUCT { _:b <urn:ex:p> ?o } WHERE { ?s ?p ?o }", none);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(std::get<GraphAnswer>(*c).triples.size(), 2u);
  auto ask2 = run_sparql_query(v, "ASK { ?s <nothing:here> ?o }", none);
  ASSERT_TRUE(ask2.ok());
  EXPECT_FALSE(std::get<AskAnswer>(*ask2).value);
}

TEST(SparqlQuery, PathClosureStaysUnderThePairCap) {
  std::string chain;
  for (int i = 0; i < 20; ++i) chain += fmt::format("<urn:n{}> <urn:next> <urn:n{}> .\n", i, i + 1);
  auto v = view_of_turtle(chain);
  PropertyPath step{PropertyPath::Kind::Iri, "urn:next", {}, {}};
  PropertyPath plus{PropertyPath::Kind::OneOrMore, "", {step}, {}};
  PropertyPath star{PropertyPath::Kind::ZeroOrMore, "", {step}, {}};
  SparqlLimits tight{.max_solutions = 1000, .max_path_pairs = 50};

  // The whole closure of a 20-edge chain has 210 pairs: refused, not built.
  auto all = evaluate_property_path(v, {}, plus, tight);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.message(), "sparql: a property path gives more than 50 pairs");
  // From one start only the walk from that node counts.
  auto from = evaluate_property_path(v, {}, plus, tight, "<urn:n0>");
  ASSERT_TRUE(from.ok()) << from.message();
  EXPECT_EQ(from->size(), 20u);
  auto from_star = evaluate_property_path(v, {}, star, tight, "<urn:n19>");
  ASSERT_TRUE(from_star.ok()) << from_star.message();
  EXPECT_EQ(from_star->size(), 2u);  // (n19, n20) and the zero-length (n19, n19)
  auto nowhere = evaluate_property_path(v, {}, star, tight, "<urn:absent>");
  ASSERT_TRUE(nowhere.ok());
  EXPECT_TRUE(nowhere->empty());

  // The same query answers alike with a fixed and with a free subject.
  EXPECT_EQ(rows(v, "SELECT ?o WHERE { <urn:n15> <urn:next>* ?o }"),
            rows(v, "SELECT ?o WHERE { ?s <urn:next>* ?o FILTER(?s = <urn:n15>) }"));
}

TEST(SparqlQuery, ParseErrorsAndServices) {
  auto v = view_of_turtle(kData);
  for (const char* bad : {"SELEKT * WHERE {}", "SELECT ?x WHERE { ?x <rel> ?y }", "SELECT ?x WHERE { ?x e:p ?y }",
                          "SELECT (COUNT(*) AS ?n) WHERE { FILTER(COUNT(*) > 1) }", "SELECT * WHERE { ?s ?p ?o "}) {
    SCOPED_TRACE(bad);
    auto r = run_sparql_query(v, bad, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind("sparql parse: at line 1 column ", 0), 0u) << r.message();
  }
  std::string deep = "SELECT * WHERE " + std::string(300, '{') + std::string(300, '}');
  auto d = run_sparql_query(v, deep, {});
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.message().find("nesting deeper than"), std::string::npos);

  auto s = run_sparql_query(v, "SELECT * WHERE { SERVICE <urn:remote> { ?s ?p ?o } }", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "ov-rdf SPARQL: SERVICE <urn:remote> requires a remote client (feature `sparql-service`); none bound");
  EXPECT_EQ(rows(v, "SELECT ?x WHERE { SERVICE SILENT ?e { ?s ?p ?o } BIND(1 AS ?x) }"), Rows{"x=1"});
  GraphPattern bgp;
  bgp.triples.push_back({TermPattern::var("s"), TermPattern::iri("urn:p"), TermPattern::var("o")});
  EXPECT_EQ(service_query_text(bgp), "SELECT ?s ?o WHERE { ?s <urn:p> ?o . }");
  auto reparsed = parse_query(service_query_text(bgp));
  EXPECT_TRUE(reparsed.ok());
}

}  // namespace
}  // namespace ov::rdf::sparql

namespace ov::rdf::sparql {
namespace {

// Seeded mutations of valid queries: parse and evaluate give a value or an
// error, never a crash or a hang.
TEST(SparqlQuery, MutatedQueriesFailCleanly) {
  auto v = view_of_turtle(kData);
  const std::vector<std::string> seeds = {
      "PREFIX e: <urn:e:> SELECT ?s (COUNT(*) AS ?n) WHERE { ?s e:knows+ ?o OPTIONAL { ?o e:age ?a FILTER(?a > 1) } } "
      "GROUP BY ?s HAVING (COUNT(*) >= 1) ORDER BY DESC(?n) LIMIT 5",
      "SELECT * WHERE { { ?s ?p ?o } UNION { VALUES (?s ?o) { (<urn:a> 1) (UNDEF \"x\"@en) } } MINUS { ?s !(<urn:p>|^<urn:q>) ?o } "
      "BIND(CONCAT(STR(?s), \"-\", REPLACE(STR(?o), \"a(b)\", \"$1\")) AS ?c) }",
      "CONSTRUCT { ?s <urn:p> <<( ?s <urn:q> ?o )>> } WHERE { GRAPH ?g { ?s ?p ?o FILTER(EXISTS { ?o ?x ?y } || isIRI(?o)) } }",
  };
  const std::string alphabet = "{}()<>?$*+/^|!.,;:\"'#_-=&@~ aeSWO01";
  std::mt19937 rng(777);
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[round % seeds.size()];
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(at, 1 + rng() % 3); break;
        case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: s[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    auto r = run_sparql_query(v, s, {});
    if (!r.ok()) EXPECT_FALSE(r.message().empty());
  }
}

}  // namespace
}  // namespace ov::rdf::sparql
