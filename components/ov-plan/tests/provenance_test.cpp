#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ov/plan/provenance.hpp"

using namespace ov::plan;
using namespace ov::plan::test;

namespace {
void rel(Fixture& f, const std::string& a, const std::string& b, const std::string& t) {
  f.edge_props(a, b, {{"relationship_type", Value(t)}});
}
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}
}  // namespace

TEST(PlanProvenance, LabelsConflictsAndProofs) {
  Fixture f;
  for (auto id : {"A", "B", "C", "X", "Y", "Z"}) f.node(id, {});
  rel(f, "A", "X", "SUPPORTS");
  rel(f, "A", "Y", "supports");
  rel(f, "A", "Y", "SUPPORTS");  // parallel edges count twice
  rel(f, "A", "Z", "SUPPORTS");
  rel(f, "B", "Z", "SUPPORTS");
  rel(f, "C", "Z", "ATTACKS");
  rel(f, "B", "C", "contradicts");
  rel(f, "B", "C", "CONTRADICTS");
  f.node("P", {});
  f.node("Q", {});
  rel(f, "P", "Q", "SUPPORTS");
  rel(f, "Q", "P", "SUPPORTS");
  auto rows = explain_provenance({{"X", std::nullopt}, {"Y", 0.5f}, {"Z", std::nullopt}, {"A", std::nullopt},
                                  {"B", std::nullopt}, {"P", std::nullopt}, {"ghost", 0.25f}},
                                 f.view);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(join(rows[0].policy_labels), "doxal:asserted");
  EXPECT_EQ(join(rows[1].policy_labels), "doxal:corroborated");
  EXPECT_EQ(join(rows[2].policy_labels), "doxal:contested");
  EXPECT_TRUE(rows[3].policy_labels.empty());
  EXPECT_EQ(join(rows[4].contradiction_ids), "C");
  EXPECT_EQ(join(rows[2].contradiction_ids), "C");
  EXPECT_EQ(join(rows[5].proof_ids), "Q,P");
  EXPECT_EQ(rows[6].confidence, 1.0);
  EXPECT_EQ(*rows[6].score, 0.25f);
  EXPECT_TRUE(explain_provenance({}, f.view).empty());
}

TEST(PlanProvenance, NodeFields) {
  Fixture f;
  f.node("a", {{"node_type", Value::u64(7)}, {"type", Value("Image")}, {"confidence", Value("0.9")},
               {"valid_from", Value::i64(-5)}, {"tx_from", Value::u64(0)}});
  f.node("b", {{"type", Value("Image")}, {"confidence", Value::f64(2.5)}, {"valid_from", Value::f64(1.5)}});
  auto r = explain_provenance({{"a", std::nullopt}, {"b", std::nullopt}, {"b", std::nullopt}}, f.view);
  EXPECT_EQ(r[0].kind, "");
  EXPECT_EQ(r[0].confidence, 1.0);
  EXPECT_FALSE(r[0].valid_from);
  EXPECT_EQ(*r[0].tx_from, 0u);
  EXPECT_EQ(r[1].kind, "Image");
  EXPECT_EQ(r[1].confidence, 2.5);
  EXPECT_FALSE(r[1].valid_from);
  EXPECT_EQ(r[2].kind, r[1].kind);
}

TEST(PlanOperators, EvidenceRelations) {
  Fixture f;
  for (auto id : {"claim", "s1", "s2", "r1", "a1"}) f.node(id, {});
  rel(f, "s1", "claim", "SUPPORTS");
  rel(f, "s2", "claim", "HAS_EVIDENCE");
  rel(f, "r1", "claim", "REFUTES");
  rel(f, "a1", "claim", "UNDERCUTS");
  EXPECT_EQ(sorted_ids(*execute_op(Op::make_EvidenceFor({"claim"}), {}, f.ctx)), "s1,s2");
  EXPECT_EQ(sorted_ids(*execute_op(Op::make_Contradicts({"claim"}), {}, f.ctx)), "a1,r1");
  EXPECT_EQ(sorted_ids(*execute_op(Op::make_SupportedBy({"s1"}), {}, f.ctx)), "claim");
  EXPECT_TRUE(execute_op(Op::make_EvidenceFor({"s1"}), {}, f.ctx)->empty());
  Rows in{{"r1", 0.5f}, {"x", 1.0f}, {"s1", 0.1f}};
  auto kept = execute_op(Op::make_Contradicts({"claim"}), in, f.ctx);
  ASSERT_EQ(ids_text(*kept), "r1");
  EXPECT_EQ(*(*kept)[0].score, 0.5f);
}

namespace {
// A belief model whose beliefs are fixed per id.
struct FixedBeliefs : BeliefModel {
  mutable std::optional<std::uint64_t> last_as_of;
  struct Ev : BeliefEvaluator {
    double belief(std::string_view id, const BeliefParams&) const override {
      if (id == "a") return 0.9;
      if (id == "b") return 0.2;
      if (id == "src") return 0.8;
      return 0.2;
    }
    BeliefTreeNode explanation(std::string_view id, const BeliefParams&) const override {
      return {std::string(id), 0.7, {{"b", 0.2, {{"a", 0.9, {}}}}, {"a", 0.9, {{"c", 0.1, {}}}}}};
    }
  };
  std::unique_ptr<BeliefEvaluator> open(const ov::core::GraphView&, std::optional<std::uint64_t> as_of) const override {
    last_as_of = as_of;
    return std::make_unique<Ev>();
  }
};
}  // namespace

TEST(PlanOperators, BeliefScores) {
  Fixture f;
  f.node("a", {});
  f.node("b", {});
  f.node("c", {{"tx_from", Value::u64(50)}});
  auto none = execute_op(Op::make_ConfidenceOp({}), rows_of({"a"}), f.ctx);
  EXPECT_EQ(none.error().message, "ConfidenceOp op requires the belief model, which is not available to the plan executor");
  FixedBeliefs model;
  f.ctx.beliefs = &model;
  // Equal beliefs keep their input order.
  auto conf = execute_op(Op::make_ConfidenceOp({}), rows_of({"c", "b", "a"}), f.ctx);
  EXPECT_EQ(ids_text(*conf), "a,c,b");
  Rows scored{{"a", 0.5f}, {"b", std::nullopt}};
  auto rel = execute_op(Op::make_SourceReliability({"src"}), scored, f.ctx);
  EXPECT_FLOAT_EQ(*(*rel)[0].score, 0.4f);
  EXPECT_FLOAT_EQ(*(*rel)[1].score, 0.8f);
  auto asof = execute_op(Op::make_BeliefAsOf({10.7}), {}, f.ctx);
  EXPECT_EQ(ids_text(*asof), "a,b");  // c was recorded later
  EXPECT_EQ(*model.last_as_of, 10u);
  auto ex = execute_op(Op::make_ExplainBelief({"root"}), {}, f.ctx);
  EXPECT_EQ(ids_text(*ex), "root,b,a,c");
  auto kept = execute_op(Op::make_ExplainBelief({"root"}), Rows{{"c", 1.0f}, {"x", 1.0f}, {"c", 2.0f}}, f.ctx);
  ASSERT_EQ(ids_text(*kept), "c");
  EXPECT_FLOAT_EQ(*(*kept)[0].score, 0.1f);
}

TEST(PlanOperators, ReasonSparqlCepProviders) {
  Fixture f;
  for (auto id : {"e1", "e2", "e3", "p"}) f.node(id, {});
  f.node("ev1", {{"ts", Value::u64(1)}, {"key", Value("a")}, {"attrs", Value(Object{{"_ov_row_id", Value("forged")}})}});
  f.node("ev2", {{"ts", Value::u64(2)}, {"key", Value("b")}});
  f.node("evf", {{"ts", Value::f64(3.0)}, {"key", Value("a")}});
  EXPECT_FALSE(execute_op(Op::make_Reason({"P", ""}), {}, f.ctx).ok());
  EXPECT_FALSE(execute_op(Op::make_SparqlBgp({"SELECT", "x"}), {}, f.ctx).ok());

  struct R : Reasoner {
    mutable ReasonRequest seen;
    ov::Result<std::vector<std::pair<std::string, double>>> instances(const ov::core::GraphView&,
                                                                      const ReasonRequest& r) const override {
      seen = r;
      return std::vector<std::pair<std::string, double>>{{"e2", 0.5}, {"e1", 0.9}, {"e3", 0.5}, {"neg", -1.0}};
    }
  } reasoner;
  f.ctx.reasoner = &reasoner;
  auto inst = execute_op(Op::make_Reason({"http://ex.org/onto#Person", ""}), {}, f.ctx);
  EXPECT_EQ(ids_text(*inst), "e1,e2,e3");
  EXPECT_EQ(reasoner.seen.target_class, "<http://ex.org/onto#Person>");
  EXPECT_EQ(*reasoner.seen.ns, "http://ex.org/onto#");
  (void)execute_op(Op::make_Reason({"Person", ""}), {}, f.ctx);
  EXPECT_FALSE(reasoner.seen.ns);
  Rows in{{"e3", 0.1f}, {"p", 1.0f}};
  auto kept = execute_op(Op::make_Reason({"<urn:x:C>", ""}), in, f.ctx);
  EXPECT_EQ(ids_text(*kept), "e3");
  EXPECT_EQ(*(*kept)[0].score, 0.1f);
  EXPECT_FALSE(reasoner.seen.ns);  // contains ":" but no "#" or "/"

  // A reasoner that passes its bounds fails the stage with its text.
  struct Failing : Reasoner {
    ov::Result<std::vector<std::pair<std::string, double>>> instances(const ov::core::GraphView&,
                                                                      const ReasonRequest&) const override {
      return ov::Error("classification stores more than 10 subsumptions and role links");
    }
  } failing;
  f.ctx.reasoner = &failing;
  auto failed = execute_op(Op::make_Reason({"<urn:x:C>", ""}), in, f.ctx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "classification stores more than 10 subsumptions and role links");

  struct S : SparqlEngine {
    ov::Result<std::vector<SparqlSolution>> run(const ov::core::GraphView&, std::string_view q) const override {
      if (q == "bad") return ov::Error("sparql parse: oops");
      return std::vector<SparqlSolution>{{{"x", "a"}}, {{"y", "b"}}, {{"x", "a"}}, {{"x", "c"}}};
    }
  } sparql;
  f.ctx.sparql = &sparql;
  EXPECT_EQ(ids_text(*execute_op(Op::make_SparqlBgp({"q", "x"}), rows_of({"zz"}), f.ctx)), "a,c");
  EXPECT_EQ(execute_op(Op::make_SparqlBgp({"bad", "x"}), {}, f.ctx).error().message, "sparql parse: oops");

  struct M : CepMatcher {
    mutable std::vector<CepEvent> seen;
    std::vector<std::vector<std::size_t>> match(const std::vector<CepEvent>& ev, const CepPatternSpec&) const override {
      seen = ev;
      return {{0}};
    }
  } matcher;
  f.ctx.cep = &matcher;
  CepPatternSpec spec{CepNodeSpec::make_Sequence({}), CepWindowSpec::make_Tumbling({10})};
  auto c = execute_op(Op::make_Cep({spec}), rows_of({"ev1", "evf", "ev2", "ghost"}), f.ctx);
  ASSERT_EQ(matcher.seen.size(), 2u);  // a float ts gives no event
  EXPECT_EQ(ids_text(*c), "ev1");  // the row marker overwrote the node's own
}
