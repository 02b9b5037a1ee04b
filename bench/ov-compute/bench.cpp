// PageRank and weak components on generated graphs (1M nodes and 10M
// edges; 100k nodes and 1M edges), with the data-parallel pool limited to
// 1 and to 16 threads. Arguments: threads, size.
// Beside them, PageRank and Louvain communities on 100k- and 1M-edge graphs
// next to networkx on the same edges (timed inside the Python process).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <tbb/global_control.h>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/louvain.hpp"
#include "ov/compute/weighted.hpp"

namespace {

using namespace ov::compute;

// Size 0: 1M nodes and 10M edges; size 1: 100k nodes and 1M edges (the
// size used for the comparison with networkx).
// Filled directly (no id lookups) so that setup stays short.
GraphInput make_graph(std::uint32_t nodes, std::uint32_t edges) {
  GraphInput out;
  out.nodes.resize(nodes);
  out.node_map.reserve(nodes);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    out.nodes[i].id = "n" + std::to_string(i);
    out.nodes[i].live = true;
    out.node_map.emplace(out.nodes[i].id, i);
  }
  SplitMix64 rng(12345);
  out.edges.resize(edges);
  for (std::uint32_t e = 0; e < edges; ++e) {
    const auto s = static_cast<NodeIndex>(rng.next() % nodes);
    const auto t = static_cast<NodeIndex>(rng.next() % nodes);
    out.edges[e] = GraphInput::Edge{s, t, true};
    out.nodes[s].out_edges.push_back(e);
    out.nodes[t].in_edges.push_back(e);
  }
  return out;
}

const GraphInput& graph_of(std::int64_t size) {
  static std::unique_ptr<GraphInput> g[2];
  if (!g[size]) g[size] = std::make_unique<GraphInput>(size == 0 ? make_graph(1'000'000, 10'000'000)
                                                                 : make_graph(100'000, 1'000'000));
  return *g[size];
}

const WeightedDigraph& digraph_of(std::int64_t size) {
  static std::unique_ptr<WeightedDigraph> d[2];
  if (!d[size])
    d[size] = std::make_unique<WeightedDigraph>(build_weighted_digraph(graph_view_adjacency_rows(graph_of(size))));
  return *d[size];
}

void BM_PageRankPowerIteration(benchmark::State& state) {
  const auto& d = digraph_of(state.range(1));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pagerank_scores(d, 0.85, 20, 1e-10));
  state.counters["iterations_per_run"] = 20;
}

void BM_GraphViewPageRank(benchmark::State& state) {
  const auto& g = graph_of(state.range(1));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(graph_view_pagerank(g, 0.85, 20));
}

void BM_WeakComponents(benchmark::State& state) {
  const auto& g = graph_of(state.range(1));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(weakly_connected_components(g));
}

BENCHMARK(BM_PageRankPowerIteration)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GraphViewPageRank)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WeakComponents)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- beside networkx. Arg: 0 for 10k nodes and 100k edges, 1 for 100k
// nodes and 1M edges.

const GraphInput& compared_graph(std::int64_t size) {
  static std::unique_ptr<GraphInput> g[2];
  if (!g[size]) g[size] = std::make_unique<GraphInput>(size == 0 ? make_graph(10'000, 100'000)
                                                                 : make_graph(100'000, 1'000'000));
  return *g[size];
}

WeightedAdjacency undirected_adjacency(const GraphInput& g) {
  std::vector<RowAccumulator> rows(g.nodes.size());
  for (const auto& e : g.edges) add_undirected_edge(rows, e.source, e.target, 1.0);
  WeightedAdjacency out;
  for (auto& r : rows) out.push_back(into_sorted_row(std::move(r)));
  return out;
}

void BM_PageRankBesideNetworkx(benchmark::State& state) {
  const auto& g = compared_graph(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(graph_view_pagerank(g, 0.85, 100));
}

void BM_LouvainBesideNetworkx(benchmark::State& state) {
  const auto adj = undirected_adjacency(compared_graph(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(louvain_communities(adj, LouvainOptions{.seed = 7}));
}

// Seconds networkx takes for `call` (with g the graph) over the same edges.
double networkx_seconds(const GraphInput& g, bool directed, const std::string& call) {
  const auto dir = std::filesystem::temp_directory_path() / ("ov-compute-bench-nx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto csv = dir / "edges.csv";
  {
    std::ofstream out(csv);
    for (const auto& e : g.edges) out << e.source << ',' << e.target << '\n';
  }
  const std::string cmd = "/usr/bin/python3 -c \"import sys,time,networkx as nx;g=nx." +
                          std::string(directed ? "DiGraph" : "Graph") + "();g.add_nodes_from(range(" +
                          std::to_string(g.nodes.size()) +
                          "));g.add_edges_from(tuple(map(int,l.split(','))) for l in open(sys.argv[1]));"
                          "t=time.perf_counter();" + call + ";print(time.perf_counter()-t)\" " + csv.string();
  double secs = -1;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p || std::fscanf(p, "%lf", &secs) != 1) secs = -1;
  if (p) ::pclose(p);
  std::filesystem::remove_all(dir);
  return secs;
}

void BM_NetworkxPageRank(benchmark::State& state) {
  double secs = -1;
  for (auto _ : state) secs = networkx_seconds(compared_graph(state.range(0)), true, "nx.pagerank(g,alpha=0.85,max_iter=100)");
  if (secs < 0) return state.SkipWithError("networkx run failed");
  state.counters["networkx_ms"] = 1000 * secs;
}

void BM_NetworkxLouvain(benchmark::State& state) {
  double secs = -1;
  for (auto _ : state) secs = networkx_seconds(compared_graph(state.range(0)), false, "nx.community.louvain_communities(g,seed=7)");
  if (secs < 0) return state.SkipWithError("networkx run failed");
  state.counters["networkx_ms"] = 1000 * secs;
}

BENCHMARK(BM_PageRankBesideNetworkx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NetworkxPageRank)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// networkx's Louvain on 1M edges runs for minutes: the 1M-edge pair is
// left to explicit runs (--benchmark_filter with /1 after enabling it here).
BENCHMARK(BM_LouvainBesideNetworkx)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_NetworkxLouvain)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
