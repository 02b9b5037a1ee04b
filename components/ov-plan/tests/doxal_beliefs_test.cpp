// The belief operators run on the graph's own belief model.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ov/plan/doxal_beliefs.hpp"

using namespace ov::plan;
using namespace ov::plan::test;

namespace {

// claim (base 0.5) is supported by s; target (base 0.5) is attacked by a;
// s and a are plain facts with the default confidence 1.0.
Fixture claims() {
  Fixture f;
  f.node("claim", {{"confidence", Value::f64(0.5)}});
  f.node("target", {{"confidence", Value::f64(0.5)}, {"tx_from", Value::u64(100)}});
  f.node("s", {});
  f.node("a", {});
  f.edge_props("s", "claim", {{"relationship_type", Value("SUPPORTS")}});
  f.edge_props("a", "target", {{"relationship_type", Value("attacks")}});
  f.ctx.beliefs = &doxal_belief_model();
  return f;
}

}  // namespace

TEST(PlanDoxalBeliefs, ScoresThroughTheExecutor) {
  Fixture f = claims();
  // Beta(2, 2) prior around 0.5: one full support gives 3/5, one attack
  // (weight 1.5) gives 2/5.5; facts without evidence keep their 1.0.
  auto conf = execute_op(Op::make_ConfidenceOp({}), rows_of({"target", "claim", "s"}), f.ctx);
  ASSERT_TRUE(conf.ok()) << conf.error().message;
  ASSERT_EQ(ids_text(*conf), "s,claim,target");
  EXPECT_FLOAT_EQ(*(*conf)[0].score, 1.0f);
  EXPECT_FLOAT_EQ(*(*conf)[1].score, 0.6f);
  EXPECT_FLOAT_EQ(*(*conf)[2].score, static_cast<float>(2.0 / 5.5));

  // The context's parameters reach the model: half-weight evidence.
  f.ctx.belief_params = BeliefParams{0.5, 1.5, 2.0};
  auto half = execute_op(Op::make_ConfidenceOp({}), rows_of({"claim"}), f.ctx);
  EXPECT_FLOAT_EQ(*(*half)[0].score, static_cast<float>(2.5 / 4.5));
  f.ctx.belief_params.reset();

  // SourceReliability multiplies by the source's belief.
  auto rel = execute_op(Op::make_SourceReliability({"claim"}), Rows{{"x", 0.5f}, {"y", std::nullopt}}, f.ctx);
  EXPECT_FLOAT_EQ(*(*rel)[0].score, 0.3f);
  EXPECT_FLOAT_EQ(*(*rel)[1].score, 0.6f);

  // BeliefAsOf keeps what was recorded by then, scored by belief.
  auto early = execute_op(Op::make_BeliefAsOf({50.0}), {}, f.ctx);
  EXPECT_EQ(sorted_ids(*early), "a,claim,s");

  // ExplainBelief lists the claim, then its evidence.
  auto ex = execute_op(Op::make_ExplainBelief({"claim"}), {}, f.ctx);
  ASSERT_EQ(ids_text(*ex), "claim,s");
  EXPECT_FLOAT_EQ(*(*ex)[0].score, 0.6f);
  EXPECT_FLOAT_EQ(*(*ex)[1].score, 1.0f);
}

TEST(PlanDoxalBeliefs, RunsInAPlan) {
  Fixture f = claims();
  auto r = run_plan(Plan{{Op::make_EvidenceFor({"claim"}), Op::make_ConfidenceOp({}), Op::make_Limit({5})}}, f.ctx);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(ids_text(*r), "s");
  EXPECT_FLOAT_EQ(*(*r)[0].score, 1.0f);
}
