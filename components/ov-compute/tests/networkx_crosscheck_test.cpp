// Cross-checks against networkx on small random graphs where both sides
// define the measure the same way. Skips itself when no python3 with
// networkx is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/louvain.hpp"
#include "ov/compute/weighted.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace ov::compute {
namespace {

constexpr const char* kScript = R"PY(
import json, sys
import networkx as nx
from networkx.algorithms import community as nxc
def pagerank(G, **kw):
    try:
        import scipy  # noqa: F401
        return nx.pagerank(G, **kw)
    except ImportError:
        from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python
        return _pagerank_python(G, **kw)
cases = json.load(open(sys.argv[1]))
out = []
for g in cases:
    D = nx.DiGraph()
    D.add_nodes_from(g["nodes"])
    D.add_edges_from(g["edges"])
    U = nx.Graph(D)
    r = {
        "pagerank": pagerank(D, alpha=0.85, max_iter=10000, tol=1e-13),
        "betweenness": nx.betweenness_centrality(D, normalized=True),
        "wcc": [sorted(c) for c in nx.weakly_connected_components(D)],
        "scc": [sorted(c) for c in nx.strongly_connected_components(D)],
        "modularity": [nxc.modularity(U, [set(c) for c in part], resolution=g["gamma"]) for part in g["partitions"]],
        "nx_louvain": nxc.modularity(U, nxc.louvain_communities(U, resolution=g["gamma"], seed=1), resolution=g["gamma"]),
    }
    out.append(r)
json.dump(out, open(sys.argv[2], "w"))
)PY";

std::string python_with_networkx() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(py) + " -c 'import networkx' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

struct RandomGraph {
  std::vector<std::string> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  double gamma;
};

RandomGraph random_graph(std::uint64_t seed, int n, int m, double gamma) {
  SplitMix64 rng(seed);
  RandomGraph g{{}, {}, gamma};
  for (int i = 0; i < n; ++i) g.nodes.push_back("n" + std::to_string(i));
  std::set<std::pair<int, int>> seen;
  // Planted groups make the community structure non-trivial.
  const int groups = 4;
  while (static_cast<int>(g.edges.size()) < m) {
    int u = static_cast<int>(rng.next() % n);
    int v = (rng.next() % 10 < 8) ? static_cast<int>((rng.next() % (n / groups)) * groups + u % groups)
                                  : static_cast<int>(rng.next() % n);
    if (v >= n || u == v || !seen.insert({u, v}).second) continue;
    g.edges.emplace_back(g.nodes[u], g.nodes[v]);
  }
  return g;
}

template <class C>
std::set<std::set<std::string>> partition(const C& comps) {
  std::set<std::set<std::string>> out;
  for (const auto& c : comps) out.emplace(c.begin(), c.end());
  return out;
}

TEST(ComputeNetworkxCrossCheck, PageRankComponentsBetweennessModularity) {
  const std::string py = python_with_networkx();
  if (py.empty()) GTEST_SKIP() << "python3 with networkx is not installed";
  ov::util::testing::TempDir tmp("ov-compute-nx");
  const auto& dir = tmp.path;
  std::vector<RandomGraph> graphs{random_graph(1, 40, 90, 1.0), random_graph(2, 120, 260, 1.0),
                                  random_graph(3, 200, 300, 0.7), random_graph(4, 80, 500, 1.3)};
  std::vector<GraphInput> inputs;
  std::vector<WeightedAdjacency> adjs;
  std::vector<std::vector<std::vector<std::string>>> parts;  // per graph: louvain, parallel
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& rg : graphs) {
    GraphInput g;
    for (const auto& id : rg.nodes) g.add_node(id);
    for (const auto& [s, t] : rg.edges) g.add_edge(s, t);
    std::vector<RowAccumulator> acc(rg.nodes.size());
    std::map<std::string, std::uint64_t> pos;
    for (std::size_t i = 0; i < rg.nodes.size(); ++i) pos[rg.nodes[i]] = i;
    std::set<std::pair<std::uint64_t, std::uint64_t>> undirected;
    for (const auto& [s, t] : rg.edges) undirected.insert({std::min(pos[s], pos[t]), std::max(pos[s], pos[t])});
    for (auto [u, v] : undirected) add_undirected_edge(acc, u, v, 1.0);
    WeightedAdjacency adj(rg.nodes.size());
    for (std::size_t i = 0; i < adj.size(); ++i) adj[i] = into_sorted_row(std::move(acc[i]));
    LouvainOptions opts;
    opts.resolution = rg.gamma;
    opts.seed = 5;
    auto labels = louvain_communities(adj, opts);
    std::map<std::uint64_t, std::vector<std::string>> groups;
    for (std::size_t i = 0; i < labels.size(); ++i) groups[labels[i]].push_back(rg.nodes[i]);
    std::vector<std::vector<std::string>> louvain_part;
    for (auto& [l, members] : groups) louvain_part.push_back(members);
    auto parallel_part = modularity_communities(g, rg.gamma).communities;
    cases.push_back({{"nodes", rg.nodes}, {"edges", rg.edges}, {"gamma", rg.gamma},
                    {"partitions", {louvain_part, parallel_part}}});
    parts.push_back(louvain_part);
    inputs.push_back(std::move(g));
    adjs.push_back(std::move(adj));
    (void)labels;
  }
  const auto in = dir / "in.json", out = dir / "out.json", script = dir / "check.py";
  std::ofstream(in) << cases.dump();
  std::ofstream(script) << kScript;
  const std::string cmd = py + " " + script.string() + " " + in.string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  nlohmann::json res;
  std::ifstream(out) >> res;
  ASSERT_EQ(res.size(), graphs.size());

  for (std::size_t k = 0; k < graphs.size(); ++k) {
    SCOPED_TRACE("graph " + std::to_string(k));
    const auto& r = res[k];
    for (const auto& [id, score] : graph_view_pagerank(inputs[k], 0.85, 10000))
      EXPECT_NEAR(score, r["pagerank"][id].get<double>(), 1e-9) << id;
    for (const auto& [id, score] : betweenness_centrality(inputs[k]))
      EXPECT_NEAR(score, r["betweenness"][id].get<double>(), 1e-12) << id;
    EXPECT_EQ(partition(weakly_connected_components(inputs[k])),
              partition(r["wcc"].get<std::vector<std::vector<std::string>>>()));
    EXPECT_EQ(partition(strongly_connected_components(inputs[k])),
              partition(r["scc"].get<std::vector<std::vector<std::string>>>()));
    // Our modularity of the Louvain labels equals networkx's for the same partition.
    const auto& nodes = graphs[k].nodes;
    std::map<std::string, std::uint64_t> label_of;
    for (std::size_t c = 0; c < parts[k].size(); ++c)
      for (const auto& id : parts[k][c]) label_of[id] = c;
    std::vector<std::uint64_t> labels;
    for (const auto& id : nodes) labels.push_back(label_of[id]);
    const double ours = modularity_score(adjs[k], labels, graphs[k].gamma);
    EXPECT_NEAR(ours, r["modularity"][0].get<double>(), 1e-12);
    // Both of our community methods land near networkx's own Louvain.
    const double nx_best = r["nx_louvain"].get<double>();
    EXPECT_GT(ours, nx_best - 0.05);
    EXPECT_GT(r["modularity"][1].get<double>(), nx_best - 0.05);
  }
}

}  // namespace
}  // namespace ov::compute
