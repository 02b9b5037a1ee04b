// Semantic search over 100k random 128-d embeddings: the exact data-parallel
// scan against the IVF-PQ index, with the index's recall@10 measured against
// the exact scan (reported as the "recall_at_10" counter).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <set>

#include "ov/core/registry/broker.hpp"
#include "ov/core/registry/semantic.hpp"

namespace {

using namespace ov::core;
using namespace ov::core::registry;

constexpr std::size_t kN = 100000;
constexpr std::size_t kDim = 128;

// clusters == 0: independent Gaussian vectors (no structure at all);
// otherwise vectors scattered around that many random centres.
struct Fixture {
  SemanticStore store;
  std::vector<std::vector<float>> queries;
  double build_ms = 0;
  double recall = 0;

  explicit Fixture(std::size_t clusters) {
    std::mt19937 rng(42);
    std::normal_distribution<float> d;
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(kDim));
    for (auto& c : centres)
      for (auto& x : c) x = d(rng);
    std::vector<float> v(kDim);
    auto draw = [&] {
      const std::vector<float>* c = clusters ? &centres[rng() % clusters] : nullptr;
      for (std::size_t j = 0; j < kDim; ++j) v[j] = c ? (*c)[j] + 0.3f * d(rng) : d(rng);
    };
    for (std::size_t i = 0; i < kN; ++i) {
      draw();
      semantic_store_insert_row(store, "n" + std::to_string(i), v);
    }
    for (int q = 0; q < 200; ++q) {
      draw();
      queries.push_back(v);
    }
    auto t0 = std::chrono::steady_clock::now();
    ann_index_build(store, "bench");
    build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const AnnIndex& a = *store.ann.state->ann;
    std::size_t hit = 0, total = 0;
    for (const auto& q : queries) {
      auto exact = *exact_search(store, q, 10);
      auto approx = ann_search(a, q, 10);
      std::set<std::string> truth;
      for (auto& [id, s] : exact) truth.insert(id);
      for (auto& [id, s] : approx) hit += truth.count(id);
      total += truth.size();
    }
    recall = double(hit) / double(total);
  }
};

Fixture& fixture() {
  static Fixture f(0);
  return f;
}

Fixture& clustered() {
  static Fixture f(1000);
  return f;
}

void BM_ExactSearch(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(exact_search(f.store, f.queries[i++ % f.queries.size()], 10));
  state.counters["vectors"] = double(kN);
}
BENCHMARK(BM_ExactSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnnSearch(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(semantic_search(f.store, f.queries[i++ % f.queries.size()], 10));
  state.counters["recall_at_10"] = f.recall;
  state.counters["build_ms"] = f.build_ms;
}
BENCHMARK(BM_AnnSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AnnSearchClustered(benchmark::State& state) {
  auto& f = clustered();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(semantic_search(f.store, f.queries[i++ % f.queries.size()], 10));
  state.counters["recall_at_10"] = f.recall;
  state.counters["build_ms"] = f.build_ms;
}
BENCHMARK(BM_AnnSearchClustered)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TopicMatch(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(topic_matches("orders.#.eu.*.#.created", "orders.v2.shop.eu.de.berlin.created"));
}
BENCHMARK(BM_TopicMatch);

void BM_PublishConsumeAck(benchmark::State& state) {
  auto g = DoxalGraph::create();
  (void)broker_declare_exchange(*g, "ex", ExchangeKind::Direct);
  broker_bind_queue(*g, "ex", "q", "k");
  for (auto _ : state) {
    broker_publish(*g, "ex", "k", "payload");
    auto r = broker_consume(*g, "q", "grp", "c", 0, 1000, 0);
    broker_ack_tag(*g, r->second.at("delivery_tag").as_uint());
  }
}
BENCHMARK(BM_PublishConsumeAck);

}  // namespace

BENCHMARK_MAIN();
