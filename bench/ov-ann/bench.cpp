// Throughput of the distance kernels, the flat and HNSW indexes, and the
// numeric kernels. The HNSW benchmark also reports recall@10 against exact
// search on 100k random 128-d vectors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>

#include "ov/ann/flat.hpp"
#include "ov/ann/hnsw.hpp"
#include "ov/ann/ivfpq.hpp"
#include "ov/ann/linalg.hpp"
#include "ov/numeric/cluster.hpp"
#include "ov/numeric/linalg.hpp"

using namespace ov::ann;

namespace {

std::vector<AnnItem> random_items(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<AnnItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].id = i;
    items[i].vector.resize(d);
    for (auto& x : items[i].vector) x = u(g);
  }
  return items;
}

void BM_Distance(benchmark::State& state, AnnMetric metric) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const std::size_t pairs = 1024;  // stays in L1/L2
  auto a = random_items(pairs, d, 1), b = random_items(pairs, d, 2);
  float sink = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < pairs; ++i) sink += distance(metric, a[i].vector, b[i].vector);
    benchmark::DoNotOptimize(sink);
  }
  // L2: sub, mul, add per component; Cosine: 3 mul + 3 add; IP: mul + add.
  const double per = metric == AnnMetric::L2 ? 3.0 : metric == AnnMetric::Cosine ? 6.0 : 2.0;
  state.counters["GFLOP/s"] =
      benchmark::Counter(per * d * pairs * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Distance, l2, AnnMetric::L2)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Distance, cosine, AnnMetric::Cosine)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_Distance, inner_product, AnnMetric::InnerProduct)->Arg(128)->Arg(768);

constexpr std::size_t kN = 100000, kDim = 128, kQueries = 200, kK = 10;

struct Corpus {
  std::vector<AnnItem> items = random_items(kN, kDim, 7);
  std::vector<AnnItem> queries = random_items(kQueries, kDim, 8);
  std::vector<std::uint64_t> all_ids;
  FlatIndex flat{kDim};
  std::vector<std::set<std::uint64_t>> truth;
  Corpus() {
    (void)flat.add_batch(items);
    for (std::size_t i = 0; i < kN; ++i) all_ids.push_back(i);
    for (const auto& q : queries) {
      auto r = flat.search_candidates(q.vector, all_ids, kK, AnnMetric::L2);
      std::set<std::uint64_t> s;
      for (auto& nb : *r) s.insert(nb.id);
      truth.push_back(std::move(s));
    }
  }
};
Corpus& corpus() {
  static Corpus c;
  return c;
}

std::unique_ptr<HnswIndex>& hnsw_slot() {
  static std::unique_ptr<HnswIndex> h;
  return h;
}

void BM_FlatSearchAll100k(benchmark::State& state) {
  auto& c = corpus();
  std::size_t qi = 0;
  for (auto _ : state) {
    auto r = c.flat.search_candidates(c.queries[qi++ % kQueries].vector, c.all_ids, kK, AnnMetric::L2);
    benchmark::DoNotOptimize(r);
  }
  state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlatSearchAll100k)->Unit(benchmark::kMillisecond);

void BM_FlatRerankPool160(benchmark::State& state) {
  auto& c = corpus();
  std::vector<std::uint64_t> pool;
  std::mt19937 g(3);
  for (int i = 0; i < 160; ++i) pool.push_back(g() % kN);
  std::size_t qi = 0;
  for (auto _ : state) {
    auto r = c.flat.search_candidates(c.queries[qi++ % kQueries].vector, pool, kK, AnnMetric::L2);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FlatRerankPool160)->Unit(benchmark::kMillisecond);

// One build of the default-parameter index; reused by the query benchmarks.
void BM_HnswBuild100k(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    HnswParams p;
    p.dim = kDim;
    auto h = std::make_unique<HnswIndex>(p);
    (void)h->insert_batch(c.items);
    hnsw_slot() = std::move(h);
  }
  state.counters["inserts/s"] =
      benchmark::Counter(double(kN) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HnswBuild100k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HnswQuery(benchmark::State& state) {
  auto& c = corpus();
  if (!hnsw_slot()) {
    state.SkipWithError("build benchmark did not run");
    return;
  }
  const std::size_t ef = static_cast<std::size_t>(state.range(0));
  std::size_t qi = 0;
  for (auto _ : state) {
    auto r = hnsw_slot()->search(c.queries[qi++ % kQueries].vector, kK, ef);
    benchmark::DoNotOptimize(r);
  }
  std::size_t hits = 0;
  for (std::size_t i = 0; i < kQueries; ++i) {
    auto r = hnsw_slot()->search(c.queries[i].vector, kK, ef);
    for (auto& nb : *r) hits += c.truth[i].count(nb.id);
  }
  state.counters["recall@10"] = double(hits) / (kQueries * kK);
  state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HnswQuery)->Arg(10)->Arg(64)->Arg(160)->Arg(400)->Arg(1000)->Unit(benchmark::kMicrosecond);

std::unique_ptr<IvfPqIndex>& ivf_slot() {
  static std::unique_ptr<IvfPqIndex> x;
  return x;
}

// Train on 20k of the vectors, then file all 100k.
void BM_IvfPqTrainAdd100k(benchmark::State& state) {
  auto& c = corpus();
  std::vector<std::vector<float>> sample;
  for (std::size_t i = 0; i < 20000; ++i) sample.push_back(c.items[i * 5].vector);
  for (auto _ : state) {
    IvfPqParams p{kDim, 256, 32, 10, 2, 42};
    auto t = train(p, sample);
    auto x = std::make_unique<IvfPqIndex>(std::move(*t));
    (void)add(*x, c.items);
    ivf_slot() = std::move(x);
  }
}
BENCHMARK(BM_IvfPqTrainAdd100k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IvfPqQuery(benchmark::State& state) {
  auto& c = corpus();
  if (!ivf_slot()) {
    state.SkipWithError("train benchmark did not run");
    return;
  }
  const IvfPqSearchParams sp{static_cast<std::uint64_t>(state.range(0)), 8, true};
  std::size_t qi = 0;
  for (auto _ : state) {
    auto r = ivfpq_search(*ivf_slot(), c.queries[qi++ % kQueries].vector, kK, sp);
    benchmark::DoNotOptimize(r);
  }
  std::size_t hits = 0;
  for (std::size_t i = 0; i < kQueries; ++i) {
    auto r = ivfpq_search(*ivf_slot(), c.queries[i].vector, kK, sp);
    for (auto& nb : *r) hits += c.truth[i].count(nb.id);
  }
  state.counters["recall@10"] = double(hits) / (kQueries * kK);
  state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IvfPqQuery)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_MatMul(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto a = random_items(1, n * n, 1)[0].vector, b = random_items(1, n * n, 2)[0].vector;
  for (auto _ : state) benchmark::DoNotOptimize(mat_mul(a, b, n));
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * n * n * n * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatMul)->Arg(128)->Arg(512)->UseRealTime();

void BM_SvdJacobi(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto a = random_items(1, n * n, 1)[0].vector;
  for (auto _ : state) benchmark::DoNotOptimize(svd_jacobi(a, n));
}
BENCHMARK(BM_SvdJacobi)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_Eigh(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::mt19937 g(1);
  std::uniform_real_distribution<double> u(-1, 1);
  ov::numeric::Matrix m(n, n);
  for (auto& x : m.data) x = u(g);
  for (auto _ : state) benchmark::DoNotOptimize(ov::numeric::eigh(m.view()));
}
BENCHMARK(BM_Eigh)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_NumericKMeans(benchmark::State& state) {
  std::mt19937 g(1);
  std::uniform_real_distribution<double> u(0, 1);
  ov::numeric::Matrix m(10000, 16);
  for (auto& x : m.data) x = u(g);
  for (auto _ : state) benchmark::DoNotOptimize(ov::numeric::kmeans(m.view(), 8, 100, 42));
}
BENCHMARK(BM_NumericKMeans)->Unit(benchmark::kMillisecond);

}  // namespace
