#include <gtest/gtest.h>

#include <set>

#include "ov/compute/community.hpp"
#include "ov/compute/louvain.hpp"
#include "ov/compute/mining/sequence.hpp"
#include "ov/compute/mining/subgraph.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

using Strings = std::vector<std::vector<std::string>>;
constexpr SequenceAlgorithm kBoth[] = {SequenceAlgorithm::PrefixSpan, SequenceAlgorithm::Gsp};

TEST(SequentialPatterns, Examples) {
  struct Case {
    const char* name;
    Strings sequences;
    double support;
    std::vector<SequentialPattern> patterns;
  };
  const double two_thirds = 2.0 / 3.0;
  const std::vector<Case> cases = {
      {"none", {}, 0.1, {}},
      {"three sequences at one half",
       {{"a", "b", "c"}, {"a", "c"}, {"b", "c"}},
       0.5,
       {{{"a"}, 2, two_thirds}, {{"b"}, 2, two_thirds}, {{"c"}, 3, 1.0}, {{"a", "c"}, 2, two_thirds}, {{"b", "c"}, 2, two_thirds}}},
      {"a repeated item", {{"a", "a"}, {"a"}}, 0.5, {{{"a"}, 2, 1.0}, {{"a", "a"}, 1, 0.5}}},
      {"ids follow first appearance", {{"b", "a"}}, 0.1, {{{"b"}, 1, 1.0}, {{"a"}, 1, 1.0}, {{"b", "a"}, 1, 1.0}}},
      {"support above 1 finds nothing", {{"a"}}, 1.5, {}},
      {"an empty sequence lowers supports", {{"a"}, {}}, 0.0, {{{"a"}, 1, 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto algo : kBoth) {
      auto r = mine_sequential_patterns(c.sequences, c.support, algo);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.patterns) << static_cast<int>(algo);
    }
  }
}

TEST(SequentialPatterns, AlgorithmsAgreeAndStopRunaways) {
  for (std::uint64_t s = 0; s < 100; ++s) {
    SplitMix64 rng(900 + s);
    Strings seqs(1 + rng.next() % 20);
    for (auto& q : seqs) {
      const std::uint64_t len = rng.next() % 7;
      for (std::uint64_t k = 0; k < len; ++k) q.push_back(std::string(1, static_cast<char>('a' + rng.next() % 5)));
    }
    const double support = static_cast<double>(s % 5) * 0.1;
    auto a = mine_sequential_patterns(seqs, support, SequenceAlgorithm::PrefixSpan);
    auto b = mine_sequential_patterns(seqs, support, SequenceAlgorithm::Gsp);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b) << s;
  }
  // One sequence of 21 distinct items has 2^21 - 1 subsequences.
  std::vector<std::string> items;
  for (int i = 0; i < 21; ++i) items.push_back("i" + std::to_string(i));
  for (auto algo : kBoth) {
    auto r = mine_sequential_patterns({items}, 0.0, algo);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "mining: sequential pattern mining found more than 1000000 patterns; raise min_support");
  }
  // A long run of one item is deep but small: no stack exhaustion.
  auto deep = mine_sequential_patterns({std::vector<std::string>(3000, "x")}, 0.0, SequenceAlgorithm::PrefixSpan);
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->size(), 3000u);
}

LabeledGraph host_of(std::vector<std::string> labels,
                     const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>& edges) {
  return build_labeled_graph(std::move(labels), edges);
}

TEST(FrequentSubgraphs, Examples) {
  // A, B, A with 0 -> 1 and 2 -> 1, both r.
  const auto host = host_of({"A", "B", "A"}, {{0, 1, "r"}, {2, 1, "r"}, {5, 1, "r"}});
  auto r = mine_frequent_subgraphs(host, 0.5, 3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].nodes, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*r)[0].edges, (std::vector<PatternEdge>{{0, 1, "r"}}));
  EXPECT_EQ((*r)[0].count, 2u);
  EXPECT_EQ((*r)[0].support, 1.0);
  EXPECT_EQ((*r)[1].nodes, (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_EQ((*r)[1].edges, (std::vector<PatternEdge>{{0, 2, "r"}, {1, 2, "r"}}));
  EXPECT_EQ((*r)[1].count, 2u);
  EXPECT_EQ((*r)[1].host_nodes, (std::vector<std::uint64_t>{0, 1, 2}));

  EXPECT_TRUE(mine_frequent_subgraphs(host, 0.5, 0)->empty());
  EXPECT_EQ(mine_frequent_subgraphs(host, 0.5, 1)->size(), 1u);
  EXPECT_EQ(mine_frequent_subgraphs(host, -3.0, 1)->size(), 1u);
  auto refused = mine_frequent_subgraphs(host, 0.5, 7);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "mining: max_edges must be at most 6");
  EXPECT_TRUE(mine_frequent_subgraphs(host_of({"A"}, {}), 0.1, 3)->empty());

  // Seeds with one canonical edge list: only the first met is examined.
  const auto people = host_of({"Person", "Person", "Robot", "Robot"}, {{0, 1, "knows"}, {2, 3, "knows"}});
  auto seeds = mine_frequent_subgraphs(people, 0.1, 1);
  ASSERT_EQ(seeds->size(), 1u);
  EXPECT_EQ((*seeds)[0].nodes, (std::vector<std::string>{"Person", "Person"}));

  // Parallel edges: the same label adds nothing; two labels make a pattern
  // with two parallel edges.
  const auto parallel = host_of({"A", "B"}, {{0, 1, "x"}, {0, 1, "x"}, {0, 1, "y"}});
  auto par = mine_frequent_subgraphs(parallel, 0.1, 2);
  ASSERT_TRUE(par.ok());
  bool two_edge = false;
  for (const auto& p : *par) two_edge = two_edge || p.edges == std::vector<PatternEdge>{{0, 1, "x"}, {0, 1, "y"}};
  EXPECT_TRUE(two_edge);
}

TEST(FrequentSubgraphs, RunawayEmbeddingsStop) {
  // A complete digraph on 40 same-labelled nodes: a 3-edge path has about
  // 40^4 embeddings.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> edges;
  for (std::uint64_t a = 0; a < 40; ++a)
    for (std::uint64_t b = 0; b < 40; ++b)
      if (a != b) edges.emplace_back(a, b, "e");
  auto r = mine_frequent_subgraphs(host_of(std::vector<std::string>(40, "N"), edges), 0.0, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "mining: a subgraph pattern has more than 1000000 embeddings");
}

TEST(Motifs, Triangles) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> edges;
    MotifCounts counts;
  };
  const std::vector<Case> cases = {
      {"directed triangle", {{0, 1, ""}, {1, 2, ""}, {2, 0, ""}}, {0, 1, 1}},
      {"with the reverse edges", {{0, 1, ""}, {1, 2, ""}, {2, 0, ""}, {1, 0, ""}, {2, 1, ""}, {0, 2, ""}}, {0, 1, 2}},
      {"an open wedge", {{0, 1, ""}, {1, 2, ""}}, {1, 0, 0}},
      {"self-loops and parallel edges count once or not at all", {{0, 0, ""}, {0, 1, ""}, {0, 1, ""}}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_motifs(host_of({"a", "b", "c"}, c.edges)), c.counts);
  }
  EXPECT_EQ(count_motifs(host_of({}, {})), (MotifCounts{}));
}

TEST(FrequentSubgraphs, EmbeddingCountsMatchNetworkx) {
  if (!testing::python_has("networkx")) GTEST_SKIP() << "python3-networkx missing";
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::pair<LabeledGraph, SubgraphPattern>> runs;
  for (std::uint64_t s = 0; s < 20; ++s) {
    SplitMix64 rng(40 + s);
    const std::uint64_t n = 6 + rng.next() % 10;
    std::vector<std::string> labels;
    for (std::uint64_t i = 0; i < n; ++i) labels.push_back(rng.next() % 2 ? "A" : "B");
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> edges;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::uint64_t e = 0; e < 3 * n; ++e) {
      const std::uint64_t a = rng.next() % n, b = rng.next() % n;
      if (a == b || !seen.insert({a, b}).second) continue;
      edges.emplace_back(a, b, rng.next() % 2 ? "x" : "y");
    }
    const SubgraphPattern pattern = s % 2 ? SubgraphPattern{{"A", "B", "A"}, {{0, 1, "x"}, {1, 2, "y"}}}
                                          : SubgraphPattern{{"A", "A", "B"}, {{0, 1, "x"}, {1, 2, "x"}, {0, 2, "y"}}};
    nlohmann::json c = {{"labels", labels}, {"edges", nlohmann::json::array()}, {"pattern", pattern.nodes},
                        {"pattern_edges", nlohmann::json::array()}};
    for (const auto& [a, b, l] : edges) c["edges"].push_back({a, b, l});
    for (const auto& e : pattern.edges) c["pattern_edges"].push_back({e.from, e.to, e.label});
    cases.push_back(c);
    runs.emplace_back(host_of(labels, edges), pattern);
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import networkx as nx
from networkx.algorithms import isomorphism as iso
out = []
for c in json.load(open(sys.argv[1])):
    G = nx.DiGraph(); P = nx.DiGraph()
    for i, l in enumerate(c["labels"]): G.add_node(i, label=l)
    for a, b, l in c["edges"]: G.add_edge(a, b, label=l)
    for i, l in enumerate(c["pattern"]): P.add_node(i, label=l)
    for a, b, l in c["pattern_edges"]: P.add_edge(a, b, label=l)
    m = iso.DiGraphMatcher(G, P, node_match=iso.categorical_node_match("label", None),
                           edge_match=iso.categorical_edge_match("label", None))
    out.append(sum(1 for _ in m.subgraph_monomorphisms_iter()))
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto e = find_embeddings(runs[i].first, runs[i].second);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->size(), (*expected)[i].get<std::size_t>()) << i;
  }
}

ProjectedGraph projected(std::uint64_t n, const std::vector<std::tuple<std::uint64_t, std::uint64_t, double>>& edges) {
  ProjectedGraph g;
  g.out_lists.resize(n);
  g.in_lists.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    g.ids.push_back(i);
    g.index_of[i] = i;
  }
  for (const auto& [a, b, w] : edges) {
    g.out_lists[a].emplace_back(b, w);
    g.in_lists[b].emplace_back(a, w);
  }
  return g;
}

TEST(Communities, LabelPropagationAndDensity) {
  const auto path = detect_communities(projected(3, {{0, 1, 1}, {1, 2, 1}}), CommunityAlgorithm::LabelPropagation, 1,
                                       100, 0, false);
  ASSERT_EQ(path.communities.size(), 1u);
  EXPECT_EQ(path.communities[0].members, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(path.communities[0].density, 1.0);
  EXPECT_FALSE(path.modularity.has_value());

  // Members a, b (a -> b) with b -> c leaving: the internal edge counts from
  // both ends, the leaving one once.
  EXPECT_DOUBLE_EQ(community_density(projected(3, {{0, 1, 1}, {1, 2, 1}}), {0, 1}), 2.0 / 3.0);

  // At node 0: b (1) is joined by weight 3 out and 2 in, c (2) by 6 out.
  // Weighted votes are 5 against 6; unweighted ones tie and the smaller
  // label wins.
  auto weighted = projected(3, {{0, 1, 3}, {1, 0, 2}, {0, 2, 6}});
  EXPECT_EQ(label_propagation(weighted, 1, true)[0], 2u);
  EXPECT_EQ(label_propagation(weighted, 1, false)[0], 1u);

  const auto none = detect_communities(projected(0, {}), CommunityAlgorithm::LabelPropagation, 1, 1, 0, true);
  EXPECT_TRUE(none.communities.empty());
  const auto empty_louvain = detect_communities(projected(0, {}), CommunityAlgorithm::Louvain, 1, 1, 0, true);
  EXPECT_EQ(empty_louvain.modularity, 0.0);
  const auto isolated = detect_communities(projected(2, {}), CommunityAlgorithm::Louvain, -1, 0, 0, true);
  EXPECT_EQ(isolated.communities.size(), 2u);
  EXPECT_EQ(isolated.modularity, 0.0);
  EXPECT_EQ(isolated.communities[0].density, 1.0);
}

TEST(Communities, LouvainModularityMatchesNetworkx) {
  if (!testing::python_has("networkx")) GTEST_SKIP() << "python3-networkx missing";
  nlohmann::json cases = nlohmann::json::array();
  std::vector<CommunityDetection> results;
  for (std::uint64_t s = 0; s < 10; ++s) {
    SplitMix64 rng(60 + s);
    const std::uint64_t n = 20 + rng.next() % 30;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> edges;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::uint64_t e = 0; e < 3 * n; ++e) {
      const std::uint64_t a = rng.next() % n, b = (a + 1 + rng.next() % 4) % n;
      if (!seen.insert({std::min(a, b), std::max(a, b)}).second) continue;
      edges.emplace_back(a, b, 1.0 + static_cast<double>(rng.next() % 3));
    }
    results.push_back(detect_communities(projected(n, edges), CommunityAlgorithm::Louvain, 1.0, 100, s, true));
    nlohmann::json c = {{"n", n}, {"edges", nlohmann::json::array()}, {"parts", nlohmann::json::array()}};
    for (const auto& [a, b, w] : edges) c["edges"].push_back({a, b, w});
    for (const auto& com : results.back().communities) c["parts"].push_back(com.members);
    cases.push_back(c);
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import networkx as nx
out = []
for c in json.load(open(sys.argv[1])):
    G = nx.Graph(); G.add_nodes_from(range(c["n"]))
    for a, b, w in c["edges"]: G.add_edge(a, b, weight=w)
    out.append(nx.community.modularity(G, [set(p) for p in c["parts"]], weight="weight"))
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_NEAR(*results[i].modularity, (*expected)[i].get<double>(), 1e-9) << i;
}

}  // namespace
}  // namespace ov::compute
