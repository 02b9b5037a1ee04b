#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/rdf/owl/reasoning.hpp"

namespace ov::rdf::owl {
namespace {

using ov::types::Object;
using ov::types::Value;

const std::string kPrefixes =
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix ov: <https://ns.orvane.dev/owl#> .\n"
    "@prefix : <urn:x#> .\n";
const std::string kThing(vocab::kThingText), kNothing(vocab::kNothingText);

std::vector<RdfTriple> ttl(const std::string& body) {
  auto t = parse_turtle(kPrefixes + body);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.message());
  return t.ok() ? std::move(t).value() : std::vector<RdfTriple>{};
}
OwlOntology onto(const std::string& body) { return normalize_owl_axioms(ttl(body)); }
ElTaxonomy classify(const std::string& body) { return classify_ontology(onto(body)).value(); }

std::vector<std::string> texts(const std::vector<ClassExpr>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(render_class_expr(c));
  return out;
}
// "lhs ⊑ rhs [label]" of every subclass axiom, in order.
std::vector<std::string> axioms(const OwlOntology& o) {
  std::vector<std::string> out;
  for (const auto& a : o.subclass_axioms) {
    std::string lhs;
    for (const auto& c : texts(a.lhs)) lhs += (lhs.empty() ? "" : " ⊓ ") + c;
    out.push_back(fmt::format("{} ⊑ {} [{}] {}", lhs, render_class_expr(a.rhs), a.label, a.confidence));
  }
  return out;
}

TEST(OwlNormalisation, NamesAndLabels) {
  struct Case {
    const char* text;
    const char* local;
  } cases[] = {
      {"<http://ex.org/o#Person>", "Person"}, {"<http://ex.org/o/>", "http://ex.org/o/"}, {"_:b1", "_:b1"},
      {"plain", "plain"},                     {"<", "<"},                                  {"<urn:x/a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_name(c.text), c.local) << c.text;
  EXPECT_EQ(range_inverse_property("<urn:p>"), "<urn:p__ov-range-inv>");
  EXPECT_EQ(render_class_expr(ClassExpr::exists("<urn:r>", ClassExpr::exists("<urn:s>", ClassExpr::named("<urn:A>")))),
            "(∃ <urn:r> . (∃ <urn:s> . <urn:A>))");
}

TEST(OwlNormalisation, ClassStatements) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"intersection on the right", ":A rdfs:subClassOf [ owl:intersectionOf ( :B [ owl:onProperty :r ; owl:someValuesFrom :C ] ) ] .",
       {"<urn:x#A> ⊑ <urn:x#B> [A ⊑ _:genid0] 1", "<urn:x#A> ⊑ (∃ <urn:x#r> . <urn:x#C>) [A ⊑ _:genid0] 1"}},
      {"union on the left", "[ owl:unionOf ( :B :C ) ] rdfs:subClassOf :A .",
       {"<urn:x#B> ⊑ <urn:x#A> [<urn:x#B> ⊑ A (∪-elim)] 1", "<urn:x#C> ⊑ <urn:x#A> [<urn:x#C> ⊑ A (∪-elim)] 1"}},
      {"union on the right gives nothing", ":A rdfs:subClassOf [ owl:unionOf ( :B :C ) ] .", {}},
      {"union with a complement gives nothing", "[ owl:unionOf ( :B [ owl:complementOf :C ] ) ] rdfs:subClassOf :A .", {}},
      {"equivalent to a union", ":A owl:equivalentClass [ owl:unionOf ( :B :C ) ] .",
       {"<urn:x#B> ⊑ <urn:x#A> [<urn:x#B> ⊑ A (≡∪-elim)] 1", "<urn:x#C> ⊑ <urn:x#A> [<urn:x#C> ⊑ A (≡∪-elim)] 1"}},
      {"equivalence both ways", ":A owl:equivalentClass :B .",
       {"<urn:x#A> ⊑ <urn:x#B> [A ≡ B (→⊑)] 1", "<urn:x#B> ⊑ <urn:x#A> [A ≡ B (←⊑)] 1"}},
      {"has value", ":A rdfs:subClassOf [ owl:onProperty :r ; owl:hasValue :v ] .",
       {"<urn:x#A> ⊑ (∃ <urn:x#r> . {<urn:x#v>}) [A ⊑ _:genid0] 1"}},
      {"confidence annotation after the statement", ":A rdfs:subClassOf :B . :A ov:confidence \"0.25\" .",
       {"<urn:x#A> ⊑ <urn:x#B> [A ⊑ B] 0.25"}},
      {"annotation clamped, later one counts", ":A ov:confidence \"1.7\" . :B ov:confidence \"-2\" . :B ov:confidence \"high\" . "
                                               ":A rdfs:subClassOf :C . :B rdfs:subClassOf :C .",
       {"<urn:x#A> ⊑ <urn:x#C> [A ⊑ C] 1", "<urn:x#B> ⊑ <urn:x#C> [B ⊑ C] 0"}},
      {"domain and range last, at 1.0", ":p rdfs:domain :D ; rdfs:range :R , :S . :p ov:confidence \"0.5\" . :A rdfs:subClassOf :B .",
       {"<urn:x#A> ⊑ <urn:x#B> [A ⊑ B] 1",
        "(∃ <urn:x#p> . <http://www.w3.org/2002/07/owl#Thing>) ⊑ <urn:x#D> [dom(p) = D] 1",
        "(∃ <urn:x#p__ov-range-inv> . <http://www.w3.org/2002/07/owl#Thing>) ⊑ <urn:x#R> [range(p) = R] 1",
        "(∃ <urn:x#p__ov-range-inv> . <http://www.w3.org/2002/07/owl#Thing>) ⊑ <urn:x#S> [range(p) = S] 1"}},
      // Self-referencing expressions end: the node read again reads as none.
      {"restriction filled by itself", "_:r owl:onProperty :p ; owl:someValuesFrom _:r . :A rdfs:subClassOf _:r .", {}},
      {"intersection listing itself", "_:i owl:intersectionOf ( :B _:i ) . :A rdfs:subClassOf _:i .", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(axioms(onto(c.body)), c.want);
  }
}

TEST(OwlNormalisation, PropertyAndIndividualStatements) {
  auto o = onto(
      ":p a owl:TransitiveProperty , owl:SymmetricProperty . :q owl:inverseOf :p . :q rdfs:range :C , :D .\n"
      ":s rdfs:subPropertyOf :t . :u owl:equivalentProperty :v . :w owl:propertyChainAxiom ( :p :q ) .\n"
      ":z owl:propertyChainAxiom () .\n"
      ":a owl:sameAs :b . :a owl:sameAs \"lit\" . _:n owl:sameAs :c . :a owl:differentFrom :d .\n"
      ":A owl:disjointWith :B . :A rdfs:subClassOf [ owl:onProperty :r ; owl:allValuesFrom :F ] .\n"
      ":K a owl:Class . _:k a owl:Class .");
  ASSERT_EQ(o.property_chain_axioms.size(), 2u);
  EXPECT_EQ(o.property_chain_axioms[0].chain, (std::vector<std::string>{"<urn:x#p>", "<urn:x#p>"}));
  EXPECT_EQ(o.property_chain_axioms[0].label, "p ∘ p ⊑ p (transitive)");
  EXPECT_EQ(o.property_chain_axioms[1].label, "p ∘ q ⊑ w");
  EXPECT_EQ(o.symmetric_properties, (std::set<std::string>{"<urn:x#p>"}));
  EXPECT_EQ(o.inverse_property_pairs,
            (std::vector<TextPair>{{"<urn:x#q>", "<urn:x#p>"}, {"<urn:x#q>", "<urn:x#q__ov-range-inv>"}}));
  ASSERT_EQ(o.subproperty_axioms.size(), 3u);
  EXPECT_EQ(o.subproperty_axioms[1].label, "u ≡ v (→⊑)");
  EXPECT_EQ(o.subproperty_axioms[2].role, "<urn:x#v>");
  EXPECT_EQ(o.subproperty_axioms[2].label, "u ≡ v (←⊑)");
  EXPECT_EQ(o.same_individual_pairs.size(), 2u);
  EXPECT_TRUE(o.same_individual_pairs[1].first.starts_with("_:"));
  EXPECT_EQ(o.different_individual_pairs, (std::vector<TextPair>{{"<urn:x#a>", "<urn:x#d>"}}));
  ASSERT_EQ(o.all_values_axioms.size(), 1u);
  EXPECT_EQ(o.all_values_axioms[0].label, "A ⊑ ∀r.F");
  EXPECT_TRUE(o.subclass_axioms.size() == 2u);  // the two range statements only
  EXPECT_EQ(o.disjoint_class_pairs[0].label, "A ⊓ B ⊑ ⊥");
  EXPECT_EQ(o.named_classes, (std::set<std::string>{"<urn:x#A>", "<urn:x#B>", "<urn:x#C>", "<urn:x#D>", "<urn:x#F>",
                                                     "<urn:x#K>", kThing}));
}

TEST(OwlNormalisation, CyclicListStopsAtItsBound) {
  auto o = onto(":w owl:propertyChainAxiom _:l . _:l rdf:first :p ; rdf:rest _:l .");
  ASSERT_EQ(o.property_chain_axioms.size(), 1u);
  EXPECT_EQ(o.property_chain_axioms[0].chain.size(), 10000u);
}

TEST(OwlClassifier, EmptyOntologySeedsTheBuiltInClasses) {
  auto t = classify("");
  OwlReasoningOutput out = run_owl_reasoning({}, {}, 0, 604800, "", 0.0).value();
  std::vector<std::string> pairs;
  for (const auto& s : out.subclasses) pairs.push_back(fmt::format("{} {} {}", s.sub, s.sup, s.confidence));
  EXPECT_EQ(pairs, (std::vector<std::string>{kNothing + " " + kNothing + " 1", kNothing + " " + kThing + " 1",
                                             kThing + " " + kThing + " 1"}));
  EXPECT_TRUE(out.consistent);
  EXPECT_TRUE(out.unsatisfiable.empty());
  EXPECT_TRUE(out.instances.empty());
  EXPECT_TRUE(t.reasons.empty());
  EXPECT_TRUE(t.links.empty());
}

TEST(OwlClassifier, CompletionRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string sub, sup;
    double confidence;  // NAN: must not hold
    const char* rule;   // reason of the pair; "" for none
    std::vector<TextPair> premises;
  } cases[] = {
      {"chain of told axioms", ":A rdfs:subClassOf :B . :B rdfs:subClassOf :C .", "<urn:x#A>", "<urn:x#C>", 1.0,
       "CR-sub", {{"<urn:x#A>", "<urn:x#B>"}}},
      {"confidences multiply", ":A rdfs:subClassOf :B . :B rdfs:subClassOf :C . :A ov:confidence \"0.8\" . :B ov:confidence \"0.5\" .",
       "<urn:x#A>", "<urn:x#C>", 0.4, "CR-sub", {{"<urn:x#A>", "<urn:x#B>"}}},
      {"existential then condition", ":A rdfs:subClassOf [ owl:onProperty :r ; owl:someValuesFrom :B ] .\n"
                                     "[ owl:onProperty :r ; owl:someValuesFrom :B ] rdfs:subClassOf :C .",
       "<urn:x#A>", "<urn:x#C>", 1.0, "CR-some⁻", {{"<urn:x#B>", "<urn:x#B>"}}},
      {"nested existential makes no link", ":A rdfs:subClassOf [ owl:onProperty :r ; owl:someValuesFrom [ owl:onProperty :s ; owl:someValuesFrom :B ] ] .\n"
                                           "[ owl:onProperty :r ; owl:someValuesFrom :B ] rdfs:subClassOf :C .",
       "<urn:x#A>", "<urn:x#C>", NAN, "", {}},
      {"conjunction", ":A rdfs:subClassOf :B , :C . [ owl:intersectionOf ( :B :C ) ] rdfs:subClassOf :D .",
       "<urn:x#A>", "<urn:x#D>", 1.0, "CR-conj⁻", {{"<urn:x#A>", "<urn:x#B>"}, {"<urn:x#A>", "<urn:x#C>"}}},
      {"disjoint classes", ":A owl:disjointWith :B . :C rdfs:subClassOf :A , :B .", "<urn:x#C>", kNothing, 1.0,
       "CR-disjoint", {{"<urn:x#C>", "<urn:x#A>"}, {"<urn:x#C>", "<urn:x#B>"}}},
      {"successor unsatisfiable", ":A rdfs:subClassOf [ owl:onProperty :r ; owl:someValuesFrom :B ] . :B rdfs:subClassOf owl:Nothing .",
       "<urn:x#A>", kNothing, 1.0, "CR-bot", {{"<urn:x#B>", kNothing}}},
      {"universal restriction", ":A rdfs:subClassOf [ owl:onProperty :r ; owl:allValuesFrom :B ] . :C rdfs:subClassOf :A , "
                                "[ owl:onProperty :r ; owl:someValuesFrom :D ] .",
       "<urn:x#D>", "<urn:x#B>", 1.0, "CR-allValues", {{"<urn:x#C>", "<urn:x#A>"}}},
      {"domain", ":p rdfs:domain :K . :A rdfs:subClassOf [ owl:onProperty :p ; owl:someValuesFrom :B ] .", "<urn:x#A>",
       "<urn:x#K>", 1.0, "CR-some⁻", {{"<urn:x#B>", kThing}}},
      {"range through the inverse", ":p rdfs:range :M . :A rdfs:subClassOf [ owl:onProperty :p ; owl:someValuesFrom :B ] .",
       "<urn:x#B>", "<urn:x#M>", 1.0, "CR-some⁻", {{"<urn:x#A>", kThing}}},
      {"transitive role", ":p a owl:TransitiveProperty . :A rdfs:subClassOf [ owl:onProperty :p ; owl:someValuesFrom :B ] .\n"
                          ":B rdfs:subClassOf [ owl:onProperty :p ; owl:someValuesFrom :C ] .\n"
                          "[ owl:onProperty :p ; owl:someValuesFrom :C ] rdfs:subClassOf :Z .",
       "<urn:x#A>", "<urn:x#Z>", 1.0, "CR-some⁻", {{"<urn:x#C>", "<urn:x#C>"}}},
      {"sub-property", ":p rdfs:subPropertyOf :q . :A rdfs:subClassOf [ owl:onProperty :p ; owl:someValuesFrom :B ] .\n"
                       "[ owl:onProperty :q ; owl:someValuesFrom :B ] rdfs:subClassOf :Z . :p ov:confidence \"0.5\" .",
       "<urn:x#A>", "<urn:x#Z>", 0.5, "CR-some⁻", {{"<urn:x#B>", "<urn:x#B>"}}},
      {"cycle terminates", ":A rdfs:subClassOf :B . :B rdfs:subClassOf :A . :A ov:confidence \"0.5\" .", "<urn:x#B>",
       "<urn:x#B>", 1.0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = classify(c.body);
    if (std::isnan(c.confidence)) {
      EXPECT_FALSE(is_subsumed(t, c.sub, c.sup));
      continue;
    }
    ASSERT_TRUE(is_subsumed(t, c.sub, c.sup));
    EXPECT_NEAR(subsumption_confidence(t, c.sub, c.sup), c.confidence, 1e-12);
    auto it = t.reasons.find({c.sub, c.sup});
    if (std::string(c.rule).empty()) {
      EXPECT_EQ(it, t.reasons.end());
      continue;
    }
    ASSERT_NE(it, t.reasons.end());
    EXPECT_EQ(it->second.rule, c.rule);
    EXPECT_EQ(it->second.premises, c.premises);
  }
}

TEST(OwlClassifier, PassesFollowTheDerivationDepth) {
  // Pass 1 adds B to S(A), pass 2 adds C (the subsumers were copied before
  // pass 1 added B), pass 3 changes nothing.
  ElClassifier c = new_el_classifier(onto(":A rdfs:subClassOf :B . :B rdfs:subClassOf :C ."));
  c.track_confidence = true;
  init_el_classifier(c);
  EXPECT_EQ(saturate_el_classifier(c), 3u);
  EXPECT_EQ(saturate_el_classifier(c), 1u);
  std::string chain;
  for (int i = 0; i < 30; ++i) chain += fmt::format(":C{:02} rdfs:subClassOf :C{:02} .\n", i + 1, i);
  ElClassifier d = new_el_classifier(onto(chain));
  d.track_confidence = true;
  init_el_classifier(d);
  EXPECT_EQ(saturate_el_classifier(d), 31u);
  EXPECT_EQ(collect_el_taxonomy(d).subsumers.at("<urn:x#C30>").size(), 32u);  // C00..C30 and owl:Thing
}

TEST(OwlClassifier, StoredStatementsAreCapped) {
  std::string chain;
  for (int i = 0; i < 30; ++i) chain += fmt::format(":C{:02} rdfs:subClassOf :C{:02} .\n", i + 1, i);
  chain += ":C30 rdfs:subClassOf [ a owl:Restriction ; owl:onProperty :r ; owl:someValuesFrom :C00 ] .\n";
  auto full = classify_ontology(onto(chain)).value();
  std::size_t stored = 0;
  for (const auto& [cls, sups] : full.subsumers) stored += sups.size();
  for (const auto& [role, pairs] : full.links) stored += pairs.size();
  ASSERT_GT(stored, 500u);

  // At the cap the result is the uncapped one; one below, and far below
  // (the seeded classes alone), classification fails.
  auto at_cap = classify_ontology(onto(chain), stored).value();
  EXPECT_EQ(at_cap.subsumers, full.subsumers);
  EXPECT_EQ(at_cap.links, full.links);
  EXPECT_EQ(at_cap.subsumer_conf, full.subsumer_conf);
  for (std::size_t cap : {stored - 1, std::size_t{10}}) {
    auto over = classify_ontology(onto(chain), cap);
    ASSERT_FALSE(over.ok()) << cap;
    EXPECT_EQ(over.message(), fmt::format("classification stores more than {} subsumptions and role links", cap));
  }

  // The entry points take the cap set at start-up.
  const auto saved = ov::rdf::reasoning_options();
  auto small = saved;
  small.owl_max_subsumptions = 100;
  ov::rdf::set_reasoning_options(small);
  ov::core::DoxalGraph g;
  auto v = ov::core::build_graph_view(g);
  auto triples = ttl(chain);
  auto reasoned = run_owl_reasoning({&v}, triples, 0, 0, "", 0.0);
  auto explained = run_owl_explain(v, triples, "urn:x#C30", "<urn:x#C00>");
  ov::rdf::set_reasoning_options(saved);
  EXPECT_FALSE(reasoned.ok());
  EXPECT_FALSE(explained.ok());
}

TEST(OwlClassifier, FirstReasonStaysWhenConfidenceRises) {
  // A ⊑ C told at 0.3 (pass 1), then through B at 0.9 (pass 2).
  OwlOntology o;
  push_subclass_axiom(o, {ClassExpr::named("<A>")}, ClassExpr::named("<C>"), "first", 0.3);
  push_subclass_axiom(o, {ClassExpr::named("<A>")}, ClassExpr::named("<B>"), "A ⊑ B", 0.9);
  push_subclass_axiom(o, {ClassExpr::named("<B>")}, ClassExpr::named("<C>"), "B ⊑ C", 1.0);
  auto t3 = classify_ontology(std::move(o)).value();
  EXPECT_NEAR(subsumption_confidence(t3, "<A>", "<C>"), 0.9, 1e-12);
  EXPECT_EQ(t3.reasons.at({"<A>", "<C>"}).axioms, std::vector<std::string>{"first"});
}

TEST(OwlClassifier, ConfidenceBookkeeping) {
  ElClassifier c = new_el_classifier({});
  c.track_confidence = true;
  init_el_classifier(c);
  EXPECT_TRUE(add_subsumer(c, "<A>", "<B>", "CR-sub", {"l"}, {{"<A>", "<A>"}}, 1.7));
  EXPECT_EQ(subsumer_confidence(c, "<A>", "<B>"), 1.0);
  EXPECT_TRUE(add_subsumer(c, "<A>", "<C>", "CR-sub", {}, {}, 0.0));
  EXPECT_EQ(c.subsumer_conf.at({"<A>", "<C>"}), 0.0);
  EXPECT_TRUE(add_subsumer(c, "<A>", "<D>", "CR-sub", {}, {}, NAN));
  EXPECT_EQ(c.subsumer_conf.at({"<A>", "<D>"}), 0.0);
  EXPECT_TRUE(add_subsumer(c, "<A>", "<E>", "CR-sub", {"first"}, {}, 0.5));
  EXPECT_FALSE(add_subsumer(c, "<A>", "<E>", "CR-sub", {"second"}, {}, 0.5 + 1e-10));
  EXPECT_TRUE(add_subsumer(c, "<A>", "<E>", "CR-sub", {"second"}, {}, 0.6));
  EXPECT_EQ(c.reasons.at({"<A>", "<E>"}).axioms, std::vector<std::string>{"first"});
  EXPECT_FALSE(add_subsumer(c, "<A>", "<E>", "CR-sub", {}, {}, NAN));
  EXPECT_TRUE(add_subsumer(c, "<F>", "<F>", "CR-sub", {}, {}, 1.0));
  EXPECT_EQ(c.reasons.count({"<F>", "<F>"}), 0u);

  ElClassifier untracked = new_el_classifier({});
  EXPECT_EQ(link_confidence(untracked, "<r>", "<a>", "<b>"), 1.0);
  EXPECT_TRUE(add_link(untracked, "<r>", "<a>", "<b>", 0.2));
  EXPECT_FALSE(add_link(untracked, "<r>", "<a>", "<b>", 0.9));
  EXPECT_TRUE(untracked.link_conf.empty());
  EXPECT_TRUE(collect_el_taxonomy(untracked).subsumer_conf.empty());
}

TEST(OwlClassifier, LinkReasonsAndUnsatisfiableOrder) {
  auto t = classify(":A rdfs:subClassOf [ owl:onProperty :r ; owl:someValuesFrom :B ] .\n"
                    ":Z owl:disjointWith :Y . :Q rdfs:subClassOf :Z , :Y . :P rdfs:subClassOf :Q .");
  auto it = t.reasons.find({"R:<urn:x#r>", "<urn:x#A>-><urn:x#B>"});
  ASSERT_NE(it, t.reasons.end());
  EXPECT_EQ(it->second.rule, "CR-some⁺");
  EXPECT_EQ(t.unsatisfiable, (std::set<std::string>{"<urn:x#P>", "<urn:x#Q>"}));
  EXPECT_FALSE(t.consistent);
}

Value props(Object o) { return Value(std::move(o)); }

TEST(OwlTypes, DecayedConfidence) {
  const std::uint64_t now = 1'000'000;
  const double h = 3600;
  struct Case {
    const char* name;
    Value value;
    double default_half_life;
    double want;
  } cases[] = {
      {"one half-life", props({{"confidence", Value::f64(0.8)}, {"last_access", Value::u64(now - 3600)}}), h, 0.4},
      {"updated_at after a fractional last_access",
       props({{"last_access", Value::f64(1.5)}, {"updated_at", Value::u64(now - 7200)}}), h, 0.25},
      {"future timestamp", props({{"confidence", Value::f64(0.8)}, {"last_access", Value::u64(now + 10)}}), h, 0.8},
      {"no default half-life", props({{"confidence", Value::f64(0.8)}, {"created_at", Value::u64(0)}}), 0.0, 0.8},
      {"own half-life as integer",
       props({{"last_access", Value::u64(now - 100)}, {"half_life", Value::u64(100)}}), h, 0.5},
      {"non-positive own half-life falls back",
       props({{"last_access", Value::u64(now - 3600)}, {"half_life", Value::f64(-1)}}), h, 0.5},
      {"clamped above", props({{"confidence", Value::f64(1.7)}}), h, 1.0},
      {"clamped below", props({{"confidence", Value::f64(-0.2)}}), h, 0.0},
      {"text confidence", props({{"confidence", Value("high")}}), h, 1.0},
      {"not an object", Value("x"), h, 1.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(decayed_confidence(c.value, now, c.default_half_life), c.want, 1e-12) << c.name;
  EXPECT_TRUE(std::isnan(decayed_confidence(props({{"confidence", Value::f64(NAN)}}), now, h)));
}

TEST(OwlTypes, NamespacesAndClassTexts) {
  EXPECT_EQ(class_namespace("<urn:ex:onto#Employee>"), "urn:ex:onto#");
  EXPECT_EQ(class_namespace(" http://ex.org/o/Person "), "http://ex.org/o/");
  EXPECT_EQ(class_namespace("Employee"), std::nullopt);
  EXPECT_EQ(class_namespace("<>"), std::nullopt);
  EXPECT_EQ(class_namespace("urn:x"), std::nullopt);
  EXPECT_EQ(class_iri_for_type("Employee", "urn:ex:onto#"), "<urn:ex:onto#Employee>");
  EXPECT_EQ(class_iri_for_type("Employee", std::nullopt), "Employee");
  EXPECT_EQ(class_iri_for_type("<urn:ex:A>>", std::nullopt), "<urn:ex:A>");
  EXPECT_EQ(class_iri_for_type("http://ex.org/A", "urn:ns#"), "<http://ex.org/A>");
  EXPECT_EQ(bracket_class_text("urn:ex:A>>"), "<urn:ex:A>");
  EXPECT_EQ(bracket_class_text("<urn:ex:A"), "<urn:ex:A");
  EXPECT_EQ(bracket_class_text(""), "<>");
}

ov::core::Bytes enc(Object m) { return *ov::core::encode_value(Value(std::move(m))); }

TEST(OwlTypes, GraphTriplesAndInstances) {
  ov::core::DoxalGraph g;
  ASSERT_TRUE(g.add_node("alice", enc({{"type", Value("Manager")}, {"confidence", Value::f64(0.9)}})).ok());
  ASSERT_TRUE(g.add_node("bob", enc({{"type", Value("Employee")}, {"confidence", Value::f64(0.6)}})).ok());
  ASSERT_TRUE(g.add_node("bob2", enc({{"type", Value("Manager")}, {"confidence", Value::f64(0.9)}})).ok());
  ASSERT_TRUE(g.add_node("<urn:ex:onto#Manager>", enc({})).ok());
  ASSERT_TRUE(g.add_node("<urn:ex:onto#Employee>", enc({})).ok());
  ASSERT_TRUE(g.add_node("<urn:ex:s7>", enc({{"type", Value("urn:ex:onto#Sensor")}})).ok());
  ASSERT_TRUE(g.add_node("sensor7", enc({{"type", Value("urn:ex:onto#Sensor")}})).ok());
  ASSERT_TRUE(g.add_node("<urn:ex:p>", enc({{"type", Value("Person")}})).ok());
  ASSERT_TRUE(g.add_edge("<urn:ex:onto#Manager>", "<urn:ex:onto#Employee>",
                         enc({{"type", Value("http://www.w3.org/2000/01/rdf-schema#subClassOf")}}))
                  .ok());
  ASSERT_TRUE(g.add_edge("<urn:ex:s7>", "<urn:ex:p>", enc({{"type", Value("<urn:ex:knows>")}})).ok());
  ASSERT_TRUE(g.add_edge("<urn:ex:s7>", "<urn:ex:p>", enc({{"type", Value::u64(3)}})).ok());
  auto v = ov::core::build_graph_view(g);

  auto triples = collect_graph_triples(v);
  std::vector<std::string> lines;
  for (const auto& t : triples) lines.push_back(triple_text(t));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<urn:ex:onto#Manager> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <urn:ex:onto#Employee>",
                       "<urn:ex:s7> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <urn:ex:onto#Sensor>"}));
  EXPECT_EQ(term_from_node_id("_:c1")->kind(), TermKind::Blank);
  EXPECT_FALSE(term_from_node_id("<>").has_value());
  EXPECT_FALSE(subject_from_node_id("urn:ex:a").has_value());

  // Manager ⊑ Employee at 0.5: the stronger direct assertion wins.
  auto manager_axiom = ttl("<urn:ex:onto#Manager> ov:confidence \"0.5\" .");
  EXPECT_TRUE(run_owl_reasoning({&v}, manager_axiom, 0, 0, "", 0.0).value().consistent);
  auto tax = classify_ontology(normalize_owl_axioms([&] {
    auto all = collect_graph_triples(v);
    all.insert(all.end(), manager_axiom.begin(), manager_axiom.end());
    return all;
  }())).value();
  AssertedTypes asserted{{"x", {{"<urn:ex:onto#Manager>", 0.9}, {"<urn:ex:onto#Employee>", 0.6}}}};
  auto inferred = infer_instance_types(tax, asserted);
  EXPECT_NEAR(inferred["x"]["<urn:ex:onto#Employee>"], 0.6, 1e-12);
  EXPECT_NEAR(inferred["x"]["<urn:ex:onto#Manager>"], 0.9, 1e-12);
  EXPECT_NEAR(inferred["x"][kThing], 0.9, 1e-12);

  // A bare type resolves against the target's namespace; equal confidences
  // list individuals in byte order.
  auto rows = instances_of_class(tax, collect_asserted_types(v, 0, 0, "urn:ex:onto#"), "<urn:ex:onto#Employee>", 0.0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, "bob");
  EXPECT_NEAR(rows[0].second, 0.6, 1e-12);
  EXPECT_EQ(rows[1].first, "alice");
  EXPECT_NEAR(rows[1].second, 0.45, 1e-12);
  EXPECT_EQ(rows[2].first, "bob2");
  // Without a namespace the bare types match no ontology class.
  EXPECT_TRUE(
      instances_of_class(tax, collect_asserted_types(v, 0, 0, std::nullopt), "<urn:ex:onto#Employee>", 0.0).empty());
  EXPECT_TRUE(instances_of_class(tax, asserted, "<urn:ex:onto#Employee>", NAN).empty());

  // With a target: the bracketed target on every row, min confidence applied.
  auto target = run_owl_reasoning({&v}, manager_axiom, 0, 0, "urn:ex:onto#Employee", 0.5).value();
  ASSERT_EQ(target.instances.size(), 1u);
  EXPECT_EQ(target.instances[0].individual, "bob");
  EXPECT_EQ(target.instances[0].cls, "<urn:ex:onto#Employee>");
  EXPECT_TRUE(run_owl_reasoning({&v}, {}, 0, 0, "", 1.5).value().instances.empty());

  // The plan stage: graph triples alone, or the ontology text alone.
  auto plan = reason_plan_instances(v, "", "<urn:ex:onto#Employee>", "urn:ex:onto#", 0, 0).value();
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].first, "alice");
  EXPECT_NEAR(plan[0].second, 0.9, 1e-12);
  EXPECT_EQ(reason_plan_instances(v, "not turtle", "<urn:ex:onto#Employee>", "urn:ex:onto#", 0, 0).value().size(), 1u);
}

TEST(OwlExplain, Trees) {
  auto triples = ttl(":A rdfs:subClassOf :B . :B rdfs:subClassOf :C .");
  ov::core::DoxalGraph g;
  auto v = ov::core::build_graph_view(g);
  auto e = run_owl_explain(v, triples, "urn:x#A", "<urn:x#C>").value();
  ASSERT_TRUE(e.tree.has_value());
  const auto& root = *e.tree;
  EXPECT_EQ(root.rule, "CR-sub");
  EXPECT_EQ(root.axioms, std::vector<std::string>{"B ⊑ C"});
  ASSERT_EQ(root.premises.size(), 1u);
  const auto& ab = root.premises[0];
  EXPECT_EQ(ab.sub + " " + ab.sup + " " + ab.rule, "<urn:x#A> <urn:x#B> CR-sub");
  ASSERT_EQ(ab.premises.size(), 1u);
  EXPECT_EQ(ab.premises[0].sub + " " + ab.premises[0].sup + " " + ab.premises[0].rule, "<urn:x#A> <urn:x#A> asserted");
  EXPECT_EQ(ab.premises[0].confidence, 1.0);
  EXPECT_TRUE(e.consistent);

  EXPECT_FALSE(run_owl_explain(v, triples, "urn:x#C", "urn:x#A").value().tree.has_value());
  EXPECT_FALSE(run_owl_explain(v, triples, "", "").value().tree.has_value());
  auto thing = run_owl_explain(v, triples, "urn:x#B", kThing).value();
  ASSERT_TRUE(thing.tree.has_value());
  EXPECT_EQ(thing.tree->rule, "asserted");

  // A long chain cut at the node cap: the cut branch is marked.
  std::string chain;
  for (int i = 0; i < 12; ++i) chain += fmt::format(":C{} rdfs:subClassOf :C{} .\n", i, i + 1);
  auto t = classify(chain);
  auto full = explain_subsumption(t, "<urn:x#C0>", "<urn:x#C12>");
  auto cut = explain_subsumption(t, "<urn:x#C0>", "<urn:x#C12>", 3);
  auto depth = [](const ExplanationNode& n) {
    const ExplanationNode* x = &n;
    std::vector<std::string> rules;
    while (true) {
      rules.push_back(x->rule);
      if (x->premises.empty()) break;
      x = &x->premises[0];
    }
    return rules;
  };
  EXPECT_EQ(depth(*full).size(), 13u);
  EXPECT_EQ(depth(*full).back(), "asserted");
  EXPECT_EQ(depth(*cut), (std::vector<std::string>{"CR-sub", "CR-sub", "CR-sub", std::string(kExplanationCut)}));
}

}  // namespace
}  // namespace ov::rdf::owl
