#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ov/compute/mining/causal_impact.hpp"
#include "ov/compute/mining/ontology_gaps.hpp"
#include "ov/compute/mining/process.hpp"
#include "ov/compute/mining/retrieval_quality.hpp"
#include "ov/compute/numeric.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OntologyGaps, KindsInFixedOrderPerClass) {
  const std::vector<ClassStats> classes = {
      {3, 2, true, true},    // fine
      {0, 0, false, true},   // no parent declared: never an orphan
      {0, 0, true, false},   // all three
      {1, 1, true, false},   // orphan only
  };
  EXPECT_EQ(detect_ontology_gaps(classes),
            (std::vector<OntologyGap>{{1, GapKind::Disconnected},
                                      {1, GapKind::NoProperties},
                                      {2, GapKind::Disconnected},
                                      {2, GapKind::OrphanSubclass},
                                      {2, GapKind::NoProperties},
                                      {3, GapKind::OrphanSubclass}}));
  EXPECT_TRUE(detect_ontology_gaps({}).empty());
  EXPECT_STREQ(gap_kind_text(GapKind::OrphanSubclass), "orphan_subclass");
  EXPECT_EQ(gap_kind_severity(GapKind::Disconnected), 1.0);
}

TEST(CausalImpact, BeforeAfterAndDifferenceInDifferences) {
  struct Case {
    const char* name;
    std::vector<double> series, control;
    std::uint64_t index;
    CausalImpactResult expected;
  };
  const double sqrt2 = std::sqrt(2.0), sqrt25 = std::sqrt(2.5);
  const std::vector<Case> cases = {
      {"before/after", {1, 3, 2, 4}, {}, 2, {2, 3, 1, 0.5, sqrt2, 0.52050}},
      {"with control", {1, 3, 2, 4}, {1, 2, 1, 2}, 2, {2, 3, 1, 0.5, sqrt25, 0.47291}},
      {"index 0 leaves no pre segment", {1, 2, 3}, {}, 0, {0, 2, 2, 0, 1.0 / std::sqrt(3.0), 0.99947}},
      {"index past the end", {2, 4}, {}, 9, {3, 0, -3, -1, 1.0, 0.99730}},
      {"constant segments with an effect", {1, 1, 5, 5}, {}, 2, {1, 5, 4, 4, 0, 1.0}},
      {"a shorter control splits by its own length", {1, 3, 2, 4}, {1}, 2, {2, 3, 2, 1, sqrt2, 0.84270}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.control.empty() ? estimate_causal_impact_its(c.series, c.index)
                                     : estimate_causal_impact_did(c.series, c.control, c.index);
    EXPECT_NEAR(r.pre_mean, c.expected.pre_mean, 1e-12);
    EXPECT_NEAR(r.post_mean, c.expected.post_mean, 1e-12);
    EXPECT_NEAR(r.effect_size, c.expected.effect_size, 1e-12);
    EXPECT_NEAR(r.relative_effect, c.expected.relative_effect, 1e-12);
    EXPECT_NEAR(r.std_error, c.expected.std_error, 1e-12);
    EXPECT_NEAR(r.confidence, c.expected.confidence, 5e-5);
  }
}

TEST(CausalImpact, ZeroEffectKeepsTheApproximationsValueAtZero) {
  const auto r = estimate_causal_impact_its({2, 2, 2, 2}, 2);
  EXPECT_EQ(r.std_error, 0.0);
  EXPECT_GT(r.confidence, 0.0);
  EXPECT_LT(r.confidence, 1e-8);
  EXPECT_EQ(erf_approx(-0.5), -erf_approx(0.5));
  EXPECT_NEAR(erf_approx(1.0), std::erf(1.0), 1.5e-7);
}

TEST(RetrievalQuality, MeansOverQueriesWithRelevantIds) {
  struct Case {
    const char* name;
    std::vector<RetrievalTrace> traces;
    std::uint64_t k;
    RetrievalQuality expected;
  };
  const std::vector<Case> cases = {
      {"no relevant ids anywhere", {{{"a"}, {}}}, 3, {0, 0, 0, 0, 0, 3}},
      {"k beyond the list divides by the list", {{{"a", "b"}, {"a"}}}, 10, {0.5, 1, 1, 2.0 / 3.0, 1, 10}},
      {"empty retrieved list still counts", {{{}, {"a"}}}, 2, {0, 0, 0, 0, 1, 2}},
      {"repeats count at every position", {{{"a", "x", "a"}, {"a"}}}, 3, {2.0 / 3.0, 2, 1, 1.0, 1, 3}},
      {"relevant repeats stay in the divisor", {{{"a"}, {"a", "a"}}}, 0, {1, 0.5, 1, 2.0 / 3.0, 1, 0}},
      {"F1 of the averages", {{{"a", "b"}, {"a", "b", "c", "d"}}, {{"z"}, {"q"}}}, 2, {0.5, 0.25, 0.5, 1.0 / 3.0, 2, 2}},
      {"first hit decides the reciprocal rank", {{{"x", "y", "b"}, {"b"}}}, 0, {1.0 / 3.0, 1, 1.0 / 3.0, 0.5, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = evaluate_retrieval_quality(c.traces, c.k);
    EXPECT_NEAR(q.precision_at_k, c.expected.precision_at_k, 1e-12);
    EXPECT_NEAR(q.recall_at_k, c.expected.recall_at_k, 1e-12);
    EXPECT_NEAR(q.mrr, c.expected.mrr, 1e-12);
    EXPECT_NEAR(q.f1, c.expected.f1, 1e-12);
    EXPECT_EQ(q.n_queries, c.expected.n_queries);
    EXPECT_EQ(q.k, c.expected.k);
  }
}

TEST(ProcessDiscovery, FootprintOfTraces) {
  using Pairs = std::vector<ActivityPair>;
  auto m = discover_process_model({{"a", "b", "c"}, {"a", "c", "b"}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->activities, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m->dfg, (std::vector<DirectlyFollows>{{0, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 1, 1}}));
  EXPECT_EQ(m->causal, (Pairs{{0, 1}, {0, 2}}));
  EXPECT_EQ(m->parallel, (Pairs{{1, 2}}));
  EXPECT_EQ(m->start_activities, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(m->end_activities, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(m->n_activities, 3u);

  auto loop = discover_process_model({{"a", "a", "b"}});
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ(loop->parallel, (Pairs{{0, 0}}));
  EXPECT_EQ(loop->causal, (Pairs{{0, 1}}));

  // Empty traces add nothing; a one-activity trace starts and ends there.
  auto single = discover_process_model({{}, {"x"}});
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(single->dfg.empty());
  EXPECT_EQ(single->start_activities, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(single->end_activities, (std::vector<std::uint32_t>{0}));

  // Counts add up across traces; ids follow first appearance, not names.
  auto counted = discover_process_model({{"z", "y", "z", "y", "z", "y", "z", "y", "z", "y"}, {"z", "y"}, {"y", "x"}});
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->activities.front(), "z");
  EXPECT_EQ(counted->dfg, (std::vector<DirectlyFollows>{{0, 1, 6}, {1, 0, 4}, {1, 2, 1}}));
  EXPECT_EQ(counted->causal, (Pairs{{1, 2}}));
  EXPECT_EQ(counted->parallel, (Pairs{{0, 1}}));
}

TEST(ProcessDiscovery, CausalPairKeepsItsDirection) {
  // Only (b, a) occurs: the pair is visited as {a, b} and reported as (b, a).
  auto m = discover_process_model({{"a"}, {"b", "a"}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->causal, (std::vector<ActivityPair>{{1, 0}}));
}

}  // namespace
}  // namespace ov::compute
