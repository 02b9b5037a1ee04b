// Throughput of the graph's write primitives and point reads, single
// threaded and with 16 threads on one shared graph.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "ov/core/graph.hpp"

using namespace ov::core;

namespace {

constexpr int kNodes = 100000;

Bytes props(int i) {
  Object o;
  o.emplace("name", Value("node-" + std::to_string(i)));
  o.emplace("confidence", Value::f64(0.9));
  o.emplace("type", Value("Thing"));
  return *encode_value(Value(std::move(o)));
}

std::string id_of(int i) { return "n" + std::to_string(i); }

// A read-only graph shared by the read benchmarks: kNodes nodes, ~4 edges each.
DoxalGraph& read_graph() {
  static DoxalGraph* g = [] {
    auto* graph = new DoxalGraph();
    std::mt19937 rng(7);
    for (int i = 0; i < kNodes; ++i) (void)graph->add_node(id_of(i), props(i));
    for (int i = 0; i < kNodes; ++i)
      for (int k = 0; k < 4; ++k) (void)graph->add_edge(id_of(i), id_of(int(rng() % kNodes)), Bytes{0x80});
    return graph;
  }();
  return *g;
}

std::shared_ptr<DoxalGraph> write_graph;

void BM_add_node(benchmark::State& st) {
  if (st.thread_index() == 0) write_graph = DoxalGraph::create();
  // Setup by thread 0 finishes before any thread starts the timed loop.
  std::string prefix = "t" + std::to_string(st.thread_index()) + "_";
  Bytes p = props(1);
  std::int64_t i = 0;
  for (auto _ : st) {
    auto s = write_graph->add_node(prefix + std::to_string(i++), p);
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(i);
}

void BM_add_edge(benchmark::State& st) {
  if (st.thread_index() == 0) {
    write_graph = DoxalGraph::create();
    for (int i = 0; i < 10000; ++i) (void)write_graph->add_node(id_of(i), Bytes{0x80});
  }
  std::mt19937 rng(unsigned(st.thread_index() + 1));
  Bytes p{0x81, 0xa1, 0x77, 0x01};
  std::int64_t n = 0;
  for (auto _ : st) {
    auto s = write_graph->add_edge(id_of(int(rng() % 10000)), id_of(int(rng() % 10000)), p);
    benchmark::DoNotOptimize(s);
    ++n;
  }
  st.SetItemsProcessed(n);
}

void BM_get_node_properties(benchmark::State& st) {
  DoxalGraph& g = read_graph();
  std::mt19937 rng(unsigned(st.thread_index() + 1));
  std::vector<std::string> ids;
  for (int i = 0; i < 4096; ++i) ids.push_back(id_of(int(rng() % kNodes)));
  std::int64_t n = 0;
  for (auto _ : st) {
    auto b = g.get_node_properties(ids[std::size_t(n) & 4095]);
    benchmark::DoNotOptimize(b);
    ++n;
  }
  st.SetItemsProcessed(n);
}

void BM_neighbours(benchmark::State& st) {
  DoxalGraph& g = read_graph();
  std::mt19937 rng(unsigned(st.thread_index() + 1));
  std::vector<std::string> ids;
  for (int i = 0; i < 4096; ++i) ids.push_back(id_of(int(rng() % kNodes)));
  std::int64_t n = 0;
  for (auto _ : st) {
    auto r = g.neighbors(ids[std::size_t(n) & 4095]);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  st.SetItemsProcessed(n);
}

}  // namespace

BENCHMARK(BM_add_node)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_add_edge)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_get_node_properties)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_neighbours)->Threads(1)->Threads(16)->UseRealTime();
