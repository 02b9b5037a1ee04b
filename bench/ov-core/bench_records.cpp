// Claim-next on a work-queue label and subgraph matching on a 10k-node graph.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/core/subgraph_match.hpp"

using namespace ov::core;

namespace {

Bytes enc(Object o) { return *encode_value(Value(std::move(o))); }

// range(0) pending messages under one label; every claim is undone so the
// label keeps its size.
void BM_claim_next(benchmark::State& st) {
  static DoxalGraph* g = nullptr;
  if (st.thread_index() == 0) {
    g = new DoxalGraph();
    std::vector<std::string> q(std::size_t(st.range(0)), "jobs");
    g->broker_enqueue_message(q, "ex", "rk", "00", {});
  }
  const Object take{{"status", Value("taken")}};
  const Object back{{"status", Value("pending")}};
  std::int64_t claimed = 0, missed = 0;
  for (auto _ : st) {
    auto c = g->claim_next("qmsg:jobs", take);
    if (c) {
      ++claimed;
      g->compare_and_set_node_fields(c->first, take, back);
    } else {
      ++missed;
    }
  }
  st.counters["claimed"] = benchmark::Counter(double(claimed), benchmark::Counter::kIsRate);
  st.counters["missed"] = double(missed);
}
BENCHMARK(BM_claim_next)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

struct Vf2Fixture {
  GraphView target;
  Vf2Fixture() {
    DoxalGraph g;
    std::mt19937 rng(11);
    constexpr int kNodes = 10000;
    for (int i = 0; i < kNodes; ++i)
      (void)g.add_node("n" + std::to_string(i), enc({{"kind", Value::u64(std::uint64_t(i % 10))}}));
    for (int i = 0; i < kNodes; ++i)
      for (int k = 0; k < 4; ++k)
        (void)g.add_edge("n" + std::to_string(i), "n" + std::to_string(rng() % kNodes),
                         enc({{"w", Value::u64(rng() % 3)}}));
    target = build_graph_view(g);
  }
};

const Vf2Fixture& fixture() {
  static Vf2Fixture f;
  return f;
}

GraphView pattern(int shape) {
  DoxalGraph p;
  auto kind = [](std::uint64_t k) { return enc({{"kind", Value::u64(k)}}); };
  (void)p.add_node("a", kind(0));
  if (shape >= 1) {
    (void)p.add_node("b", kind(1));
    (void)p.add_node("c", kind(2));
    (void)p.add_edge("a", "b", Bytes{0x80});
    (void)p.add_edge("b", "c", enc({{"w", Value::u64(1)}}));
  }
  if (shape == 2) (void)p.add_edge("c", "a", Bytes{0x80});
  return build_graph_view(p);
}

void BM_vf2_10k(benchmark::State& st) {
  const auto& f = fixture();
  GraphView pat = pattern(int(st.range(0)));
  std::size_t found = 0;
  for (auto _ : st) {
    auto r = vf2_subgraph_match(f.target, pat);
    found = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  st.counters["matches"] = double(found);
}
// 0: one node with a property; 1: a typed path of three; 2: a typed triangle.
BENCHMARK(BM_vf2_10k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
