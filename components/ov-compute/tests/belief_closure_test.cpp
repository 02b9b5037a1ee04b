#include <gtest/gtest.h>

#include <cmath>

#include "ov/compute/belief.hpp"
#include "ov/compute/closure.hpp"

namespace ov::compute {
namespace {

using ov::types::BeliefDistribution;
using ov::types::BetaDist;
using ov::types::NormalDist;

TEST(ComputeConjugateUpdate, BetaBernoulli) {
  struct Case { double a, b, s, f, ea, eb; } cases[] = {
      {1, 1, 3, 1, 4, 2}, {1, 1, 0, 0, 1, 1}, {2, 2, 0.5, 1.25, 2.5, 3.25}};
  for (const auto& c : cases) {
    auto r = conjugate_update(BeliefDistribution{BetaDist{c.a, c.b}}, BernoulliCounts{c.s, c.f});
    ASSERT_TRUE(r.ok());
    const auto& post = std::get<BetaDist>(r->dist);
    EXPECT_EQ(post.alpha, c.ea);
    EXPECT_EQ(post.beta, c.eb);
  }
  for (auto counts : {BernoulliCounts{-0.1, 0}, BernoulliCounts{0, -0.1}}) {
    auto r = conjugate_update(BeliefDistribution{BetaDist{1, 1}}, counts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Bernoulli counts must be non-negative");
  }
}

TEST(ComputeConjugateUpdate, NormalKnownVariance) {
  auto r = conjugate_update(BeliefDistribution{NormalDist{0, 1}}, NormalObservations{{2, 4}, 1});
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(std::get<NormalDist>(r->dist).mu, 2.0, 1e-15);
  EXPECT_NEAR(std::get<NormalDist>(r->dist).sigma, std::sqrt(1.0 / 3), 1e-15);
  auto prior = conjugate_update(BeliefDistribution{NormalDist{5, 2}}, NormalObservations{{}, 1});
  EXPECT_NEAR(std::get<NormalDist>(prior->dist).mu, 5.0, 1e-15);
  EXPECT_NEAR(std::get<NormalDist>(prior->dist).sigma, 2.0, 1e-15);
  EXPECT_EQ(conjugate_update(BeliefDistribution{NormalDist{0, 0}}, NormalObservations{{1}, 0}).message(),
            "known likelihood variance must be positive");
  EXPECT_EQ(conjugate_update(BeliefDistribution{NormalDist{0, 0}}, NormalObservations{{1}, 1}).message(),
            "prior std must be positive");
}

TEST(ComputeConjugateUpdate, UnsupportedPairs) {
  EXPECT_EQ(conjugate_update(BeliefDistribution{BetaDist{1, 1}}, NormalObservations{{1}, 1}).message(),
            "unsupported conjugate pair: Discriminant(1) with the given evidence");
  EXPECT_EQ(conjugate_update(BeliefDistribution{NormalDist{0, 1}}, BernoulliCounts{1, 1}).message(),
            "unsupported conjugate pair: Discriminant(0) with the given evidence");
  EXPECT_EQ(conjugate_update(BeliefDistribution{ov::types::EmpiricalDist{{1.0}}}, BernoulliCounts{1, 1}).message(),
            "unsupported conjugate pair: Discriminant(3) with the given evidence");
}

using T = std::vector<TypeFact>;
using E = std::vector<EdgeFact>;

ClosureResult close(const T& types, const E& triples, TextPairs sub = {}, TextPairs subp = {},
                    std::vector<std::string> sym = {}, std::vector<std::string> trans = {}, TextPairs inv = {}) {
  CpuJoinBackend cpu;
  return reasoning_closure(types, triples, sub, subp, sym, trans, inv, cpu);
}

TEST(ComputeRuleClosure, Backend) {
  CpuJoinBackend cpu;
  EXPECT_EQ(cpu.name(), "cpu");
  EXPECT_EQ(cpu.join({{1, 2}, {3, 2}}, {{2, 5}, {4, 4}, {2, 6}}), (IdPairs{{1, 5}, {1, 6}, {3, 5}, {3, 6}}));
  EXPECT_TRUE(cpu.join({}, {{1, 2}}).empty());
}

TEST(ComputeRuleClosure, WorkedCases) {
  auto empty = close({}, {});
  EXPECT_TRUE(empty.derived_types.empty() && empty.derived_triples.empty());
  EXPECT_TRUE(close({{"a", "Dog"}}, {{"x", "y", "p"}}).derived_types.empty());

  EXPECT_EQ(close({{"a", "Dog"}}, {}, {{"Dog", "Mammal"}, {"Mammal", "Animal"}}).derived_types,
            (T{{"a", "Mammal"}, {"a", "Animal"}}));
  EXPECT_EQ(close({{"a", "Dog"}, {"a", "Mammal"}}, {}, {{"Dog", "Mammal"}, {"Mammal", "Animal"}}).derived_types,
            (T{{"a", "Animal"}}));
  EXPECT_EQ(close({}, {{"x", "y", "knows"}}, {}, {}, {"knows"}).derived_triples, (E{{"y", "x", "knows"}}));
  EXPECT_EQ(close({}, {{"x", "y", "parentOf"}}, {}, {}, {}, {}, {{"childOf", "parentOf"}}).derived_triples,
            (E{{"y", "x", "childOf"}}));
  // (p,q) then (p,r): p<->r, q still maps to p.
  auto inv = close({}, {{"a", "b", "p"}, {"c", "d", "q"}}, {}, {}, {}, {}, {{"p", "q"}, {"p", "r"}});
  EXPECT_EQ(inv.derived_triples, (E{{"b", "a", "r"}, {"d", "c", "p"}, {"c", "d", "r"}}));
  auto tr = close({}, {{"a", "b", "partOf"}, {"b", "c", "partOf"}, {"c", "d", "partOf"}}, {}, {}, {}, {"partOf"});
  std::set<EdgeFact> trs(tr.derived_triples.begin(), tr.derived_triples.end());
  EXPECT_EQ(trs, (std::set<EdgeFact>{{"a", "c", "partOf"}, {"b", "d", "partOf"}, {"a", "d", "partOf"}}));
  EXPECT_EQ(tr.derived_triples.size(), 3u);
  auto cyc = close({}, {{"a", "b", "partOf"}, {"b", "a", "partOf"}}, {}, {}, {}, {"partOf"});
  std::set<EdgeFact> cs(cyc.derived_triples.begin(), cyc.derived_triples.end());
  EXPECT_EQ(cs, (std::set<EdgeFact>{{"a", "a", "partOf"}, {"b", "b", "partOf"}}));
  EXPECT_EQ(close({}, {{"a", "b", "hasPart"}}, {}, {{"hasPart", "contains"}}, {"contains"}).derived_triples,
            (E{{"a", "b", "contains"}, {"b", "a", "contains"}}));
}

TEST(ComputeRuleClosure, IterationLimit) {
  TextPairs chain;
  for (int i = 0; i < 101; ++i) chain.emplace_back("C" + std::to_string(i), "C" + std::to_string(i + 1));
  auto r = close({{"x", "C0"}}, {}, chain);
  ASSERT_EQ(r.derived_types.size(), 100u);
  EXPECT_EQ(r.derived_types.back().second, "C100");
}

}  // namespace
}  // namespace ov::compute
