// PageRank and weak components on generated graphs (1M nodes and 10M
// edges; 100k nodes and 1M edges), with the data-parallel pool limited to
// 1 and to 16 threads. Arguments: threads, size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

}  // namespace
