#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "ov/compute/louvain.hpp"
#include "ov/compute/mining/risk_propagation.hpp"
#include "ov/compute/mining/root_cause.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A (0) -> B (1) -> S (2) and A -> S, symptom S.
const std::vector<IndexedEdge> kChain = {{0, 1, 0.5}, {1, 2, 0.8}, {0, 2, 0.3}};

TEST(RootCause, RanksByAnomalyStrengthAndDecay) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<IndexedEdge> edges;
    std::vector<double> scores;
    std::uint64_t symptom, max_hops;
    double decay;
    std::vector<RootCause> causes;
  };
  const std::vector<Case> cases = {
      {"strongest path wins over the direct edge", 3, kChain, {1.0, 2.0}, 2, 5, 0.5, {{1, 0.8, 1}, {0, 0.1, 2}}},
      {"one level only", 3, kChain, {1.0, 2.0}, 2, 1, 0.5, {{1, 0.8, 1}, {0, 0.15, 1}}},
      {"max_hops 0 counts as 1", 3, kChain, {1.0, 2.0}, 2, 0, 0.5, {{1, 0.8, 1}, {0, 0.15, 1}}},
      {"decay above 1 means none", 3, kChain, {1.0, 2.0}, 2, 5, 1.5, {{1, 1.6, 1}, {0, 0.4, 2}}},
      {"decay 0 means none", 3, kChain, {1.0, 2.0}, 2, 5, 0.0, {{1, 1.6, 1}, {0, 0.4, 2}}},
      {"negative decay means none", 3, kChain, {1.0, 2.0}, 2, 5, -0.5, {{1, 1.6, 1}, {0, 0.4, 2}}},
      {"NaN decay means none", 3, kChain, {1.0, 2.0}, 2, 5, kNaN, {{1, 1.6, 1}, {0, 0.4, 2}}},
      {"negative and missing anomalies score 0 but stay listed", 3, kChain, {-1.0}, 2, 5, 0.5,
       {{0, 0.0, 2}, {1, 0.0, 1}}},
      {"no edges", 3, {}, {1.0, 1.0, 1.0}, 2, 5, 0.5, {}},
      {"symptom outside the nodes", 3, kChain, {1.0, 2.0}, 3, 5, 0.5, {}},
      {"equal scores by position", 3, {{1, 0, 1.0}, {2, 0, 1.0}}, {0, 1, 1}, 0, 5, 0.5,
       {{1, 0.5, 1}, {2, 0.5, 1}}},
      {"weights clamp to [0, 1]", 3, {{1, 0, 7.0}, {2, 0, -3.0}}, {0, 1, 1}, 0, 5, 1.0,
       {{1, 1.0, 1}, {2, 0.0, 1}}},
      {"edges past n are ignored", 2, {{5, 0, 1.0}, {1, 9, 1.0}, {1, 0, 0.5}}, {0, 1}, 0, 5, 1.0, {{1, 0.5, 1}}},
      {"max_hops bounds the walk", 3, {{2, 1, 1.0}, {1, 0, 1.0}}, {0, 1, 1}, 0, 1, 1.0, {{1, 1.0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = rank_root_causes(c.n, c.edges, c.scores, c.symptom, c.max_hops, c.decay);
    EXPECT_EQ(r.symptom, c.symptom);
    ASSERT_EQ(r.causes.size(), c.causes.size());
    for (std::size_t i = 0; i < c.causes.size(); ++i) {
      EXPECT_EQ(r.causes[i].node, c.causes[i].node) << i;
      EXPECT_NEAR(r.causes[i].score, c.causes[i].score, 1e-12) << i;
      EXPECT_EQ(r.causes[i].hops, c.causes[i].hops) << i;
    }
  }
}

// An update within a pass is seen by the later edges of that pass: node 1,
// reached at level 1, is raised to level 2 by 1 -> 2 before 3 -> 1 is seen,
// so node 3 needs a third level although its shortest path has two edges.
TEST(RootCause, PassSeesItsOwnEarlierUpdates) {
  const std::vector<IndexedEdge> e = {{1, 0, 0.2}, {2, 0, 1.0}, {1, 2, 0.9}, {3, 1, 1.0}};
  const std::vector<double> anomaly = {1, 1, 1, 1};
  auto two = rank_root_causes(4, e, anomaly, 0, 2, 1.0);
  EXPECT_EQ(two.causes, (std::vector<RootCause>{{2, 1.0, 1}, {1, 0.9, 2}}));
  auto three = rank_root_causes(4, e, anomaly, 0, 3, 1.0);
  EXPECT_EQ(three.causes, (std::vector<RootCause>{{2, 1.0, 1}, {1, 0.9, 2}, {3, 0.9, 3}}));
}

TEST(RiskPropagation, SweepsAndStoppingRules) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<IndexedEdge> edges;
    std::vector<double> seed;
    RiskPropagationSettings settings;
    std::vector<double> scores;
    std::uint64_t iterations;
    bool converged;
  };
  const std::vector<Case> cases = {
      {"one sweep of the two-node example", 2, {{0, 1, 1.0}}, {1, 0}, {0.85, 1e-15, 1}, {0.15, 0.85}, 1, false},
      {"two sweeps of the two-node example", 2, {{0, 1, 1.0}}, {1, 0}, {0.85, 1e-15, 2}, {0.8725, 0.1275}, 2, false},
      {"no edges returns the seed after one sweep", 3, {}, {1, 3, 0}, {0.85, 1e-7, 100}, {0.25, 0.75, 0}, 1, true},
      {"no positive seed gives zeros", 2, {{0, 1, 1.0}}, {0, -2}, {0.85, 1e-7, 100}, {0, 0}, 0, true},
      {"a longer seed is cut, a NaN entry is 0", 3, {}, {kNaN, 1, 1, 5}, {0.85, 1e-7, 100}, {0, 0.5, 0.5}, 1, true},
      {"a shorter seed leaves the rest at 0", 3, {}, {2}, {0.85, 1e-7, 100}, {1, 0, 0}, 1, true},
      {"NaN tolerance never converges", 2, {}, {1, 1}, {0.85, kNaN, 3}, {0.5, 0.5}, 3, false},
      {"max_iterations 0 returns the seed", 2, {{0, 1, 1}}, {1, 0}, {0.85, 1e-7, 0}, {1, 0}, 0, false},
      {"zero and negative weights make a node dangling", 2, {{0, 1, 0.0}, {0, 1, -4.0}}, {1, 0},
       {0.85, 1e-7, 5}, {1, 0}, 1, true},
      {"edges past n are skipped", 2, {{0, 7, 1.0}}, {1, 0}, {0.85, 1e-7, 5}, {1, 0}, 1, true},
      {"damping above 1 acts as 1", 2, {{0, 1, 1.0}}, {1, 0}, {3.0, 1e-15, 1}, {0, 1}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = propagate_risk(c.n, c.edges, c.seed, c.settings);
    ASSERT_EQ(r.scores.size(), c.scores.size());
    for (std::size_t i = 0; i < c.scores.size(); ++i) EXPECT_NEAR(r.scores[i], c.scores[i], 1e-12) << i;
    EXPECT_EQ(r.iterations, c.iterations);
    EXPECT_EQ(r.converged, c.converged);
  }
  EXPECT_TRUE(propagate_risk(0, {}, {1}, {}).scores.empty());
}

TEST(RiskPropagation, ConservesMassWithParallelEdgesAndSelfLoops) {
  const std::vector<IndexedEdge> e = {{0, 1, 1.0}, {0, 1, 1.0}, {1, 1, 2.0}, {1, 2, 1.0}, {2, 0, 0.5}};
  const auto r = propagate_risk(4, e, {1, 0, 0, 1}, {0.85, 1e-12, 1000});
  EXPECT_TRUE(r.converged);
  double total = 0;
  for (double s : r.scores) total += s;
  EXPECT_NEAR(total, 1.0, 1e-12);
}

// The fixed point is personalised PageRank with the normalised seed as both
// the restart and the dangling distribution.
TEST(RiskPropagation, MatchesNetworkxPersonalisedPageRank) {
  if (!testing::python_has("networkx scipy")) GTEST_SKIP() << "python3-networkx or python3-scipy missing";
  nlohmann::json cases = nlohmann::json::array();
  struct Run {
    std::uint64_t n;
    std::vector<IndexedEdge> edges;
    std::vector<double> seed;
    double d;
  };
  std::vector<Run> runs;
  for (std::uint64_t g = 0; g < 12; ++g) {
    SplitMix64 rng(100 + g);
    Run run{5 + rng.next() % 40, {}, {}, 0.5 + 0.45 * static_cast<double>(rng.next() % 100) / 100.0};
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    const std::uint64_t m = run.n * (1 + rng.next() % 3);
    for (std::uint64_t k = 0; k < m; ++k) {
      const std::uint64_t u = rng.next() % run.n, v = rng.next() % run.n;
      if (!seen.insert({u, v}).second) continue;
      run.edges.push_back({u, v, 0.1 + static_cast<double>(rng.next() % 1000) / 100.0});
    }
    for (std::uint64_t i = 0; i < run.n; ++i) run.seed.push_back(rng.next() % 3 == 0 ? 1.0 + rng.next() % 5 : 0.0);
    run.seed[0] = 1.0;
    nlohmann::json c = {{"n", run.n}, {"d", run.d}, {"seed", run.seed}, {"edges", nlohmann::json::array()}};
    for (const auto& e : run.edges) c["edges"].push_back({e.source, e.target, e.weight});
    cases.push_back(c);
    runs.push_back(std::move(run));
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import networkx as nx
out = []
for c in json.load(open(sys.argv[1])):
    G = nx.DiGraph()
    G.add_nodes_from(range(c["n"]))
    for u, v, w in c["edges"]:
        G.add_edge(u, v, weight=w)
    total = sum(max(s, 0) for s in c["seed"])
    p = {i: max(s, 0) / total for i, s in enumerate(c["seed"])}
    pr = nx.pagerank(G, alpha=c["d"], personalization=p, dangling=p, max_iter=100000, tol=1e-14, weight="weight")
    out.append([pr[i] for i in range(c["n"])])
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t g = 0; g < runs.size(); ++g) {
    SCOPED_TRACE(g);
    const auto r = propagate_risk(runs[g].n, runs[g].edges, runs[g].seed, {runs[g].d, 1e-15, 100000});
    ASSERT_TRUE(r.converged);
    for (std::size_t i = 0; i < runs[g].n; ++i) EXPECT_NEAR(r.scores[i], (*expected)[g][i].get<double>(), 1e-9);
  }
}

}  // namespace
}  // namespace ov::compute
