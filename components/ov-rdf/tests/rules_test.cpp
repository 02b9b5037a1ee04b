#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/rdf/rules/rules.hpp"

namespace ov::rdf::rules {
namespace {

std::string atom_text(const RuleAtom& a) {
  std::string out = a.predicate + "(";
  for (std::size_t i = 0; i < a.args.size(); ++i)
    out += (i ? "," : "") + std::string(a.args[i].is_var() ? "?" : "'") + a.args[i].text;
  return out + ")";
}
std::string rule_text(const Rule& r) {
  std::string out = r.name + ":";
  for (const auto& a : r.body) out += " " + atom_text(a);
  out += " ->";
  for (const auto& a : r.head) out += " " + atom_text(a);
  return out + fmt::format(" @{}", r.confidence);
}

TEST(RuleLanguage, ParsesRules) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"adult: Person(?p), age(?p, ?a), swrlb:greaterThanOrEqual(?a, 18) -> Adult(?p) @ 0.9",
       "adult: Person(?p) age(?p,?a) swrlb:greaterThanOrEqual(?a,'18) -> Adult(?p) @0.9"},
      {"Person(?p) -> Adult(?p)", "rule:Adult: Person(?p) -> Adult(?p) @1"},
      {"Person(?p) -> <urn:x:Adult>(?p)", "rule:urn:x:Adult: Person(?p) -> <urn:x:Adult>(?p) @1"},
      {"Adult(?p) :- Person(?p)", "rule:Adult: Person(?p) -> Adult(?p) @1"},
      {"A(?x) -> B(?x) @ 1.5", "rule:B: A(?x) -> B(?x) @1"},
      {"A(?x) -> B(?x) @ -0.2", "rule:B: A(?x) -> B(?x) @0"},
      {"ex:P(?x) -> Q(?x)", "ex: P(?x) -> Q(?x) @1"},
      {"r1: ex:P(?x) -> Q(?x)", "r1: ex:P(?x) -> Q(?x) @1"},
      {"-> <urn:x:C>(<urn:x:a>)", "rule:urn:x:C: -> <urn:x:C>('<urn:x:a>) @1"},
      {"A(?x) && B(?x) -> C(?x)", "rule:C: A(?x) B(?x) -> C(?x) @1"},
      {"A(?x) \u2227 B(?x) \u21d2 C(?x)", "rule:C: A(?x) B(?x) -> C(?x) @1"},
      {"p(\"red\", <urn:x:a>, nan, true, x) -> q(true, x)", "rule:q: p('red,'<urn:x:a>,'nan,?true,?x) -> q(?true,?x) @1"},
      {"s: swrlb:add(?z, ?x, 1), n(?x) -> m(?z)", "s: swrlb:add(?z,?x,'1) n(?x) -> m(?z) @1"},
  };
  for (const auto& c : cases) {
    auto r = parse_rule(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(rule_text(*r), c.want) << c.text;
  }
}

TEST(RuleLanguage, RefusesWithItsTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"   ", "empty rule"},
      {"A(?x) B(?x)", "rule has no implication (-> / => / :-): A(?x) B(?x)"},
      {"n: A(?x) -> ", "rule has no head: n: A(?x) -> "},
      {"-> C(?x)", "unsafe rule: head var ?x not in body: -> C(?x)"},
      {"p() -> q(a)", "atom has no arguments: p()"},
      {"p( ) -> q(a)", "atom has no arguments: p( )"},
      {"p(?x,) -> q(?x)", "empty term"},
      {"p(?x -> q(?x)", "atom missing ')': p(?x"},
      {"p ?x -> q(?x)", "atom missing '(': p ?x"},
      // An "@" that starts no number stays in the rule text.
      {"A(?x) -> B(?x) @ high", "atom missing ')': B(?x) @ high"},
      // "->" decides the split, so ":-" stays inside the body's one piece.
      {"r: A(?x) :- B(?x) -> C(?x)", "unsafe rule: head var ?x not in body: r: A(?x) :- B(?x) -> C(?x)"},
  };
  for (const auto& c : cases) {
    auto r = parse_rule(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
  RuleList list;
  ASSERT_TRUE(add_rule(list, "A(?x) -> C(?x)").ok());
  ASSERT_TRUE(add_rule(list, "x: A(?x) -> D(?x)").ok());
  ASSERT_TRUE(add_rule(list, "B(?x) -> C(?x)").ok());
  EXPECT_FALSE(add_rule(list, "broken").ok());
  EXPECT_EQ(rule_names(list), (std::vector<std::string>{"x", "rule:C"}));
  EXPECT_EQ(list[1].body[0].predicate, "B");
  EXPECT_TRUE(remove_rules_named(list, "x"));
  EXPECT_FALSE(remove_rules_named(list, "x"));
}

TEST(RuleBuiltins, Values) {
  Bindings b{{"a", "2"}, {"b", "3"}, {"five", "5.0"}, {"word", "five"}, {"iri", "<urn:x:a>"},
             {"s", "stra\u00dfe"}, {"g", "\u039f\u0394\u039f\u03a3"}, {"h", "h\u00e9llo"}, {"e", ""},
             {"ab", "ab"}, {"cd", "cd"}, {"age", "17.5"}};
  auto v = [](const char* t) { return RuleTerm::var(t); };
  auto k = [](const char* t) { return RuleTerm::constant(t); };
  struct Case {
    const char* name;
    std::vector<RuleTerm> args;
    const char* want;  // "fail", "holds", or "x=value"
  } cases[] = {
      {"add", {v("z"), v("a"), v("b")}, "z=5"},
      {"add", {v("five"), v("a"), v("b")}, "holds"},
      {"add", {v("word"), v("a"), v("b")}, "fail"},
      {"add", {k("5"), k("2"), k("3")}, "holds"},
      {"add", {k("6"), k("2"), k("3")}, "fail"},
      {"add", {v("z"), k("0.1"), k("0.2")}, "z=0.30000000000000004"},
      {"divide", {v("q"), k("1"), k("3")}, "q=0.3333333333333333"},
      {"multiply", {v("m"), k("1e8"), k("1e7")}, "m=1000000000000000"},
      {"divide", {v("q"), k("1"), k("0")}, "fail"},
      {"divide", {v("q"), k("1"), k("-0.0")}, "fail"},
      {"subtract", {v("d"), k("10"), k("3"), k("2")}, "fail"},
      {"subtract", {v("d"), k("10"), k("3")}, "d=7"},
      {"add", {v("z")}, "fail"},
      {"add", {v("z"), k("4")}, "z=4"},
      {"add", {v("z"), v("iri"), k("1")}, "fail"},
      {"add", {v("z"), k("nan"), k("1")}, "z=NaN"},
      {"add", {v("z"), k("inf"), k("1")}, "z=inf"},
      {"multiply", {v("z"), k("1e-7"), k("1")}, "z=0.0000001"},
      {"equal", {k("1.0"), k("1")}, "holds"},
      {"equal", {k("1"), k("1.0000000001")}, "holds"},
      {"equal", {k("abc"), k("ABC")}, "fail"},
      {"notEqual", {k("abc"), k("ABC")}, "holds"},
      {"equal", {v("unbound"), k("5")}, "fail"},
      {"equal", {k("nan"), k("nan")}, "fail"},
      {"greaterThan", {k("b"), k("a")}, "fail"},
      {"greaterThanOrEqual", {k("18"), k("18")}, "holds"},
      {"greaterThanOrEqual", {v("age"), k("18")}, "fail"},
      {"lessThan", {k("1"), k("nan")}, "fail"},
      {"stringLength", {v("n"), v("h")}, "n=5"},
      {"upperCase", {v("u"), v("s")}, "u=STRASSE"},
      {"lowerCase", {v("l"), v("g")}, "l=\u03bf\u03b4\u03bf\u03c2"},
      {"stringConcat", {v("s2"), v("ab"), v("cd")}, "s2=abcd"},
      {"stringConcat", {v("s2")}, "s2="},
      {"stringConcat", {v("s2"), v("ab"), v("missing")}, "fail"},
      {"contains", {v("ab"), v("e")}, "holds"},
      {"startsWith", {v("ab"), k("A")}, "fail"},
      {"endsWith", {v("ab"), k("b")}, "holds"},
      {"abs", {v("y"), k("1")}, "fail"},
      {"GreaterThan", {k("2"), k("1")}, "fail"},
  };
  for (const auto& c : cases) {
    auto r = evaluate_builtin(c.name, c.args, b);
    std::string got = !r ? "fail" : r->empty() ? "holds" : (*r)[0].first + "=" + (*r)[0].second;
    EXPECT_EQ(got, c.want) << c.name << " " << c.args[0].text;
  }
  EXPECT_EQ(format_rule_number(-0.0), "0");
  EXPECT_EQ(format_rule_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_rule_number(-3.0), "-3");
  EXPECT_EQ(format_rule_number(-INFINITY), "-inf");
  for (const char* t : {"7", "-2.5", ".5", "3.", "1E+3", "Infinity", "NAN"}) EXPECT_TRUE(parse_rule_number(t)) << t;
  for (const char* t : {"", " 1", "1 ", "e5", ".", "1e", "<1>", "0x10"}) EXPECT_FALSE(parse_rule_number(t)) << t;
}

TEST(RuleFactStore, ConfidencesAndEquality) {
  RuleEngine e;
  EXPECT_TRUE(add_fact(e, "p", {"a"}, 0.4, false));
  EXPECT_TRUE(add_fact(e, "p", {"a"}, 0.7, false));
  EXPECT_FALSE(add_fact(e, "p", {"a"}, 0.4, true));
  EXPECT_FALSE(add_fact(e, "p", {"a"}, 0.7 + 1e-10, true));
  EXPECT_EQ(e.fact_confidence.at({"p", {"a"}}), 0.7);
  EXPECT_TRUE(e.derived_facts.empty());
  EXPECT_TRUE(add_fact(e, "q", {"a"}, 1.7, true));
  EXPECT_EQ(e.fact_confidence.at({"q", {"a"}}), 1.0);
  EXPECT_TRUE(add_fact(e, "r", {"a"}, -1, false));
  EXPECT_EQ(e.fact_confidence.at({"r", {"a"}}), 0.0);
  EXPECT_TRUE(add_fact(e, "s", {"a"}, NAN, false));
  EXPECT_EQ(e.fact_confidence.at({"s", {"a"}}), 0.0);
  EXPECT_FALSE(add_fact(e, "p", {"a"}, NAN, false));

  RuleEngine m;
  EXPECT_TRUE(merge_same_as(m, "b", "a"));
  EXPECT_FALSE(merge_same_as(m, "a", "b"));
  EXPECT_TRUE(merge_same_as(m, "c", "b"));  // c joins a's class through b's representative
  EXPECT_EQ(canonical_term(m, "c"), "a");
  EXPECT_EQ(m.same_as_links, (std::set<owl::TextPair>{{"a", "b"}, {"a", "c"}}));

  RuleEngine f;
  add_fact(f, "p", {"b", "x"}, 0.4, false);
  add_fact(f, "p", {"a", "x"}, 0.9, true);
  merge_same_as(f, "a", "b");
  recanonicalize_facts(f);
  EXPECT_EQ(f.facts_by_predicate.at("p").size(), 1u);
  EXPECT_EQ(f.fact_confidence.at({"p", {"a", "x"}}), 0.9);
  EXPECT_TRUE(f.derived_facts.count({"p", {"a", "x"}}));

  RuleEngine k;
  for (const char* p : {"<http://ex.org/o#knows>", "<urn:x/knows>", "knows", "<urn:x#unknows>", "<http://ex.org/>"})
    add_fact(k, p, {"a"}, 1, false);
  auto sel = predicates_matching(k, "knows");
  std::sort(sel.begin(), sel.end());
  EXPECT_EQ(sel, (std::vector<std::string>{"<http://ex.org/o#knows>", "<urn:x/knows>", "knows"}));
  EXPECT_EQ(predicates_matching(k, "<urn:x/knows>"), std::vector<std::string>{"<urn:x/knows>"});
  EXPECT_EQ(predicates_matching(k, "http://ex.org/").size(), 1u);
}

std::vector<RdfTriple> ttl(const std::string& body) {
  auto t = parse_turtle("@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
                        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n@prefix : <urn:x#> .\n" + body);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.message());
  return t.ok() ? std::move(t).value() : std::vector<RdfTriple>{};
}

TEST(RuleEngineRuns, OntologyRulesAreNamedInFamilyOrder) {
  auto o = owl::normalize_owl_axioms(
      ttl(":A rdfs:subClassOf :B . :B rdfs:subClassOf :C . :X rdfs:subClassOf [ owl:onProperty :r ; owl:someValuesFrom :B ] .\n"
          ":p rdfs:domain :D . :q owl:inverseOf :p . :t a owl:TransitiveProperty . :f a owl:FunctionalProperty ."));
  std::vector<std::string> names;
  for (const auto& r : build_ontology_rules(o)) names.push_back(rule_text(r));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "builtin:subclass:1: <urn:x#A>(?x) -> <urn:x#B>(?x) @1",
                       "builtin:subclass:2: <urn:x#B>(?x) -> <urn:x#C>(?x) @1",
                       "builtin:domain:3: <urn:x#p>(?x,?y) -> <urn:x#D>(?x) @1",
                       "builtin:inverse:4: <urn:x#q>(?x,?y) -> <urn:x#p>(?y,?x) @1",
                       "builtin:inverse:5: <urn:x#p>(?x,?y) -> <urn:x#q>(?y,?x) @1",
                       "builtin:chain:6: <urn:x#t>(?x,?y) <urn:x#t>(?y,?z) -> <urn:x#t>(?x,?z) @1",
                       "builtin:functional:7: <urn:x#f>(?x,?y) <urn:x#f>(?x,?z) -> "
                       "<http://www.w3.org/2002/07/owl#sameAs>(?y,?z) @1"}));
}

RuleList rules_of(std::initializer_list<const char*> texts) {
  RuleList list;
  for (const char* t : texts) EXPECT_TRUE(add_rule(list, t).ok()) << t;
  return list;
}
std::vector<std::string> fact_lines(const std::vector<RuleFact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) {
    std::string args;
    for (const auto& a : f.args) args += (args.empty() ? "" : ",") + a;
    out.push_back(fmt::format("{}({}) {:.6g}", f.predicate, args, f.confidence));
  }
  return out;
}

TEST(RuleEngineRuns, ForwardChaining) {
  owl::OwlOntology none;
  // 0.9 x 0.8 x 0.5 = 0.36; an input fact derived again stays underived.
  auto r = run_forward_chaining(none, {{"p", {"a"}, 0.8}, {"q", {"a"}, 0.5}, {"s", {"a"}, 1.0}},
                                rules_of({"r: p(?x), q(?x) -> s(?x), t(?x) @ 0.9"}));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(fact_lines(r->derived), std::vector<std::string>{"t(a) 0.36"});
  EXPECT_NEAR(r->derived[0].confidence, 0.36, 1e-15);
  EXPECT_EQ(fact_lines(r->facts), (std::vector<std::string>{"p(a) 0.8", "q(a) 0.5", "s(a) 1", "t(a) 0.36"}));

  // The larger of two derivations, whichever rule comes first.
  auto two = run_forward_chaining(none, {{"p", {"a"}, 1.0}}, rules_of({"r1: p(?x) -> d(?x) @ 0.3", "r2: p(?x) -> d(?x) @ 0.6"}));
  EXPECT_EQ(fact_lines(two->derived), std::vector<std::string>{"d(a) 0.6"});

  // Transitive closure over a chain; an empty body fires once.
  std::vector<RuleFact> chain;
  for (int i = 0; i < 5; ++i) chain.push_back({"e", {fmt::format("n{}", i), fmt::format("n{}", i + 1)}, 1.0});
  auto tc = run_forward_chaining(none, chain, rules_of({"t: e(?x, ?y), e(?y, ?z) -> e(?x, ?z)", "k: -> c(\"k\")"}));
  EXPECT_EQ(tc->facts.size(), 15u + 1u);
  EXPECT_EQ(tc->derived.size(), 10u + 1u);

  // owl:sameAs heads merge; heads with three args, and built-in heads, are facts.
  auto same = run_forward_chaining(none, {{"p", {"b", "a"}, 1.0}, {"about", {"b"}, 1.0}},
                                   rules_of({"m: p(?x, ?y) -> owl:sameAs(?x, ?y), sameAs(?x, ?y, ?x), swrlb:add(?x, ?y)"}));
  EXPECT_EQ(same->same_as, (std::vector<owl::TextPair>{{"a", "b"}}));
  EXPECT_EQ(fact_lines(same->facts), (std::vector<std::string>{"about(a) 1", "p(a,a) 1", "sameAs(a,a,a) 1",
                                                               "swrlb:add(a,a) 1"}));

  // A differentFrom pair the rules merge is a conflict.
  auto onto = owl::normalize_owl_axioms(ttl(":a owl:differentFrom :b . :f a owl:FunctionalProperty ."));
  auto conflict = run_forward_chaining(onto, {{"<urn:x#f>", {"<urn:x#s>", "<urn:x#a>"}, 1.0},
                                              {"<urn:x#f>", {"<urn:x#s>", "<urn:x#b>"}, 1.0}},
                                       {});
  EXPECT_FALSE(conflict->consistent);
  EXPECT_EQ(conflict->conflicts, std::vector<std::string>{
                                     "owl:sameAs derived over owl:differentFrom pair: <urn:x#a> = <urn:x#b>"});

  // Built-ins bind, compute and compare in body order.
  auto calc = run_forward_chaining(none, {{"age", {"p1", "18"}, 1.0}, {"age", {"p2", "17.5"}, 1.0}},
                                   rules_of({"adult: age(?p, ?a), swrlb:greaterThanOrEqual(?a, 18), swrlb:add(?n, ?a, 1) -> next(?p, ?n)"}));
  EXPECT_EQ(fact_lines(calc->derived), std::vector<std::string>{"next(p1,19) 1"});
}

TEST(RuleEngineRuns, BoundsEndTheRunWithAText) {
  owl::OwlOntology none;
  std::vector<RuleFact> many;
  for (int i = 0; i < 200; ++i) many.push_back({"p", {fmt::format("a{}", i)}, 1.0});
  auto cross = run_forward_chaining(none, many, rules_of({"x: p(?a), p(?b), p(?c) -> q(?a, ?b, ?c)"}),
                                    RuleLimits{.max_matches_per_rule = 10000, .max_facts = 1'000'000});
  ASSERT_FALSE(cross.ok());
  EXPECT_EQ(cross.message(), "rule x has more than 10000 matches in one iteration");
  auto grow = run_forward_chaining(none, many, rules_of({"y: p(?a), p(?b) -> q(?a, ?b)"}),
                                   RuleLimits{.max_matches_per_rule = 1'000'000, .max_facts = 1000});
  ASSERT_FALSE(grow.ok());
  EXPECT_EQ(grow.message(), "a rule run holds more than 1000 facts");
}

ov::core::Bytes enc(ov::types::Object m) { return *ov::core::encode_value(ov::types::Value(std::move(m))); }

TEST(RuleEngineRuns, RunOverAGraph) {
  using ov::types::Value;
  ov::core::DoxalGraph g;
  ASSERT_TRUE(g.add_node("<urn:x#ann>", enc({{"type", Value("urn:x#Person")}})).ok());
  ASSERT_TRUE(g.add_node("<urn:x#bob>", enc({{"type", Value("http://www.w3.org/2002/07/owl#Class")}})).ok());
  ASSERT_TRUE(g.add_edge("<urn:x#ann>", "<urn:x#bob>", enc({{"type", Value("urn:x#knows")}})).ok());
  auto v = ov::core::build_graph_view(g);

  RunRulesParams p;
  p.ontology_ttl = "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                   "<urn:x#Person> rdfs:subClassOf <urn:x#Agent> .\n"
                   "<urn:x#Agent> <https://ns.orvane.dev/owl#confidence> \"0.5\" .";
  p.rules = {"f: knows(?a, ?b) -> met(?b, ?a) @ 0.8", "g: Person(?x) -> Seen(?x)", "f: knows(?a, ?b) -> met(?a, ?b)"};
  auto r = run_rules(v, p);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->registered_rules, (std::vector<std::string>{"g", "f"}));
  std::vector<std::string> rows;
  for (const auto& f : r->facts) {
    std::string args;
    for (const auto& a : f.args) args += (args.empty() ? "" : ",") + a;
    rows.push_back(fmt::format("{}({}) {} {}", f.predicate, args, f.confidence, f.derived));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"<urn:x#Agent>(<urn:x#ann>) 1 true", "<urn:x#Person>(<urn:x#ann>) 1 false",
                                            "<urn:x#knows>(<urn:x#ann>,<urn:x#bob>) 1 false",
                                            "Seen(<urn:x#ann>) 1 true", "met(<urn:x#ann>,<urn:x#bob>) 1 true"}));

  p.query_predicate = "urn:x#knows";
  EXPECT_EQ(run_rules(v, p)->facts.size(), 0u);  // bare text without "http" stays as written
  p.query_predicate = "<urn:x#knows>";
  EXPECT_EQ(run_rules(v, p)->facts.size(), 1u);
  p.query_predicate.reset();
  p.derived_only = true;
  EXPECT_EQ(run_rules(v, p)->facts.size(), 3u);
  p.min_confidence = 1.5;
  auto empty = run_rules(v, p);
  EXPECT_TRUE(empty->facts.empty());
  EXPECT_EQ(empty->registered_rules.size(), 2u);

  RunRulesParams bad;
  bad.ontology_ttl = "not turtle";
  bad.rules = {"broken"};
  EXPECT_EQ(run_rules(v, bad).message().rfind("turtle parse error: turtle parse: ", 0), 0u);
  bad.ontology_ttl = "  ";
  bad.rules = {"a: p(?x) -> q(?x)", "b: p(?x) q(?x)"};
  EXPECT_EQ(run_rules(v, bad).message(), "rule has no implication (-> / => / :-): p(?x) q(?x)");
}

}  // namespace
}  // namespace ov::rdf::rules
