// Full-text index: indexing rate and query latency over one million short
// documents; BM25 scoring and fusion of plain texts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "ov/text/bm25.hpp"
#include "ov/text/index.hpp"

namespace {

constexpr int kDocs = 1'000'000;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937_64 rng(7);
    const char* stems[] = {"run", "walk", "graph", "node", "edge", "store", "index", "query", "shard", "blob"};
    const char* ends[] = {"", "s", "ing", "ed", "er", "ers", "ly", "ness"};
    for (int i = 0; i < 5000; ++i) {
      w.push_back(std::string(stems[rng() % 10]) + std::to_string(i) + ends[rng() % 8]);
    }
    return w;
  }();
  return words;
}

std::string make_doc(std::mt19937_64& rng) {
  const auto& v = vocabulary();
  // Skewed word choice, 6-12 words per document.
  std::string d;
  int n = 6 + static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto idx = static_cast<std::size_t>(u * u * u * static_cast<double>(v.size()));
    if (!d.empty()) d += ' ';
    d += v[std::min(idx, v.size() - 1)];
  }
  return d;
}

std::filesystem::path bench_dir() {
  return std::filesystem::temp_directory_path() / ("ov-text-bench-" + std::to_string(::getpid()));
}

ov::text::TextIndex* g_index = nullptr;

void BM_Index1MShortDocs(benchmark::State& state) {
  for (auto _ : state) {
    auto dir = bench_dir();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto idx = ov::text::open_text_index_in_dir(dir.string());
    if (!idx.ok()) {
      state.SkipWithError(idx.message().c_str());
      return;
    }
    std::mt19937_64 rng(42);
    for (int i = 0; i < kDocs; ++i) {
      ov::text::add_text_document(*idx, "n" + std::to_string(i), make_doc(rng));
      if ((i + 1) % 100'000 == 0) (void)ov::text::commit_text_index(*idx);
    }
    auto st = ov::text::commit_text_index(*idx);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
    delete g_index;
    g_index = new ov::text::TextIndex(std::move(idx).value());
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(kDocs) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Index1MShortDocs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Query(benchmark::State& state) {
  if (!g_index) {
    state.SkipWithError("index not built");
    return;
  }
  std::mt19937_64 rng(3);
  const auto& v = vocabulary();
  std::vector<std::string> queries;
  for (int i = 0; i < 256; ++i) {
    std::string q;
    for (int k = 0; k < state.range(0); ++k) {
      if (!q.empty()) q += ' ';
      q += v[rng() % v.size()];
    }
    queries.push_back(q);
  }
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    hits += ov::text::search_text_index(*g_index, queries[i++ % queries.size()], 10).size();
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_Query)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_Cleanup(benchmark::State& state) {
  for (auto _ : state) {
    delete g_index;
    g_index = nullptr;
    std::filesystem::remove_all(bench_dir());
  }
}
BENCHMARK(BM_Cleanup)->Iterations(1);

void BM_Bm25ScoreSingle(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::string doc;
  for (int i = 0; i < 20; ++i) doc += make_doc(rng) + ". ";
  for (auto _ : state) benchmark::DoNotOptimize(ov::text::bm25_score_single("run12 graph7s index", doc));
}
BENCHMARK(BM_Bm25ScoreSingle);

void BM_RankFusion(benchmark::State& state) {
  std::vector<std::vector<std::string>> lists(3);
  for (int l = 0; l < 3; ++l) {
    for (int i = 0; i < 1000; ++i) lists[l].push_back("id" + std::to_string((i * (l + 1) * 7919) % 2000));
  }
  for (auto _ : state) benchmark::DoNotOptimize(ov::text::reciprocal_rank_fusion(lists, 60.0f));
}
BENCHMARK(BM_RankFusion)->Unit(benchmark::kMicrosecond);

}  // namespace
