// The mining and estimator kernels on generated data, one run each, beside
// scikit-learn on the same data (sklearn_mining.py builds identical inputs
// from the same SplitMix64 draws). Run one benchmark per process through
// --benchmark_filter to time it against its Python counterpart.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include <tbb/global_control.h>

#include "ov/compute/datascience/estimators.hpp"
#include "ov/compute/louvain.hpp"
#include "ov/compute/mining/anomaly.hpp"
#include "ov/compute/mining/association.hpp"
#include "ov/compute/mining/classify.hpp"
#include "ov/compute/mining/cluster.hpp"
#include "ov/compute/mining/reduce.hpp"
#include "ov/compute/mining/sequence.hpp"
#include "ov/compute/mining/subgraph.hpp"
#include "ov/compute/mining/text.hpp"
#include "ov/compute/datascience/primitives.hpp"

namespace {

using namespace ov::compute;

// Uniform [0, 1) values: draw i of SplitMix64(seed), as the Python side
// computes them.
struct Draws {
  SplitMix64 rng;
  explicit Draws(std::uint64_t seed) : rng(seed) {}
  double next() { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; }
};

FeatureRows uniform_rows(std::uint64_t seed, std::size_t n, std::size_t d) {
  Draws g(seed);
  FeatureRows rows(n, std::vector<double>(d));
  for (auto& r : rows)
    for (auto& x : r) x = g.next();
  return rows;
}

// Items skewed towards low ids (id = floor(1000 u^3)), 1 to 10 a list.
std::vector<std::vector<std::string>> item_lists(std::uint64_t seed, std::size_t n, std::size_t vocab,
                                                 std::size_t min_len, std::size_t spread) {
  Draws g(seed);
  std::vector<std::vector<std::string>> out(n);
  for (auto& t : out) {
    const std::size_t len = min_len + static_cast<std::size_t>(g.next() * static_cast<double>(spread));
    for (std::size_t k = 0; k < len; ++k) {
      const double u = g.next();
      t.push_back("w" + std::to_string(static_cast<std::size_t>(std::floor(static_cast<double>(vocab) * u * u * u))));
    }
  }
  return out;
}

void IsolationForest(benchmark::State& state) {
  const auto rows = uniform_rows(1, 100'000, 8);
  for (auto _ : state) benchmark::DoNotOptimize(isolation_forest_scores(rows, 100, 256, 0));
}
BENCHMARK(IsolationForest)->Iterations(1)->Unit(benchmark::kMillisecond);

void LocalOutlierFactor(benchmark::State& state) {
  const auto rows = uniform_rows(2, 5'000, 8);
  for (auto _ : state) benchmark::DoNotOptimize(lof_scores(rows, 20));
}
BENCHMARK(LocalOutlierFactor)->Iterations(1)->Unit(benchmark::kMillisecond);

void TsneExact(benchmark::State& state) {
  const auto rows = uniform_rows(3, 2'000, 8);
  for (auto _ : state) benchmark::DoNotOptimize(reduce_dimensions(rows, std::nullopt, TsneReducer{30, 300, 100, 0}, 2));
}
BENCHMARK(TsneExact)->Iterations(1)->Unit(benchmark::kMillisecond);

void Association(benchmark::State& state) {
  const auto tx = item_lists(4, 100'000, 1'000, 1, 10);
  const auto algo = static_cast<AssociationAlgorithm>(state.range(0));
  std::size_t rules = 0;
  for (auto _ : state) {
    auto r = mine_association_rules(tx, 0.001, 0.1, algo);
    rules = r.ok() ? r->size() : 0;
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["rules_per_s"] = benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsRate);
}
BENCHMARK(Association)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"apriori0_fpgrowth1_eclat2"})->Iterations(1)->Unit(benchmark::kMillisecond);

void Tfidf(benchmark::State& state) {
  const auto docs = item_lists(5, 10'000, 2'000, 50, 1);
  for (auto _ : state) benchmark::DoNotOptimize(mine_text_topics(docs, TfidfSpec{}, 10));
}
BENCHMARK(Tfidf)->Iterations(1)->Unit(benchmark::kMillisecond);

void LdaGibbs(benchmark::State& state) {
  const auto docs = item_lists(5, 10'000, 2'000, 50, 1);
  for (auto _ : state) benchmark::DoNotOptimize(mine_text_topics(docs, LdaSpec{10, 0.1, 0.01, 50, 0}, 10));
}
BENCHMARK(LdaGibbs)->Iterations(1)->Unit(benchmark::kMillisecond);

void Dbscan(benchmark::State& state) {
  auto rows = uniform_rows(6, 20'000, 2);
  for (auto& r : rows)
    for (auto& x : r) x *= 100.0;
  for (auto _ : state) benchmark::DoNotOptimize(dbscan_labels(rows, 1.0, 5));
}
BENCHMARK(Dbscan)->Iterations(1)->Unit(benchmark::kMillisecond);

void KMeans(benchmark::State& state) {
  const auto rows = uniform_rows(7, 100'000, 16);
  for (auto _ : state) benchmark::DoNotOptimize(kmeans(rows, 8, 100));
}
BENCHMARK(KMeans)->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<double> targets_of(const FeatureRows& x) {
  std::vector<double> y;
  for (const auto& r : x) y.push_back(std::sin(6.0 * r[0]) + r[1] * r[2] - r[3]);
  return y;
}

void RandomForest(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  const auto x = uniform_rows(8, 10'000, 10);
  const auto y = targets_of(x);
  EstimatorParams p;
  p.n_estimators = 100;
  for (auto _ : state) benchmark::DoNotOptimize(fit_estimator("randomforest", x, y, p));
}
BENCHMARK(RandomForest)->Arg(16)->Arg(1)->ArgNames({"threads"})->Iterations(1)->Unit(benchmark::kMillisecond);

void GradientBoosting(benchmark::State& state) {
  const auto x = uniform_rows(8, 10'000, 10);
  const auto y = targets_of(x);
  EstimatorParams p;
  p.n_estimators = 100;
  for (auto _ : state) benchmark::DoNotOptimize(fit_estimator("gradientboosting", x, y, p));
}
BENCHMARK(GradientBoosting)->Iterations(1)->Unit(benchmark::kMillisecond);

void GaussianNb(benchmark::State& state) {
  const auto x = uniform_rows(9, 100'000, 16);
  std::vector<std::int64_t> y;
  for (std::size_t i = 0; i < x.size(); ++i) y.push_back(x[i][0] > 0.5 ? 1 : (x[i][1] > 0.5 ? 2 : 3));
  for (auto _ : state) {
    auto model = fit_classifier(x, y, GaussianNbSpec{});
    benchmark::DoNotOptimize(classify_vectors(*model, x));
  }
}
BENCHMARK(GaussianNb)->Iterations(1)->Unit(benchmark::kMillisecond);

void SequencePatterns(benchmark::State& state) {
  const auto seqs = item_lists(10, 50'000, 100, 3, 8);
  const auto algo = static_cast<SequenceAlgorithm>(state.range(0));
  std::size_t patterns = 0;
  for (auto _ : state) {
    auto r = mine_sequential_patterns(seqs, 0.02, algo);
    patterns = r.ok() ? r->size() : 0;
  }
  state.counters["patterns"] = static_cast<double>(patterns);
}
BENCHMARK(SequencePatterns)->Arg(0)->Arg(1)->ArgNames({"prefixspan0_gsp1"})->Iterations(1)->Unit(benchmark::kMillisecond);

void Gspan(benchmark::State& state) {
  Draws g(11);
  const std::size_t n = 1'000;
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < n; ++i) labels.push_back(std::string(1, static_cast<char>('A' + static_cast<int>(g.next() * 4))));
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> edges;
  for (std::size_t e = 0; e < 2 * n; ++e) {
    const auto a = static_cast<std::uint64_t>(g.next() * n), b = static_cast<std::uint64_t>(g.next() * n);
    edges.emplace_back(a, b, g.next() < 0.5 ? "x" : "y");
  }
  const auto host = build_labeled_graph(labels, edges);
  std::size_t patterns = 0;
  for (auto _ : state) {
    auto r = mine_frequent_subgraphs(host, 0.01, 3);
    patterns = r.ok() ? r->size() : 0;
  }
  state.counters["patterns"] = static_cast<double>(patterns);
}
BENCHMARK(Gspan)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
