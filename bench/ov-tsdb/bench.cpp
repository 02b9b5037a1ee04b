// Append rate of points and range reads over a 10M-point series.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "ov/tsdb/promql.hpp"
#include "ov/tsdb/source.hpp"
#include "ov/tsdb/store.hpp"

using namespace ov::tsdb;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::uint64_t kHour = 3600ull * kSec;

struct Dir {
  fs::path path;
  explicit Dir(const std::string& name) {
    path = fs::temp_directory_path() / ("ov-tsdb-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path);
  }
  ~Dir() { fs::remove_all(path); }
};

std::vector<SeriesPoint> batch(std::int64_t start, int n) {
  std::vector<SeriesPoint> pts;
  pts.reserve(n);
  for (int i = 0; i < n; ++i) pts.push_back({(start + i) * kSec, {static_cast<double>(start + i)}});
  return pts;
}

// One synced commit per batch; points arrive in time order (the common case).
void BM_AppendBatch(benchmark::State& st) {
  Dir d("append");
  auto store = open_series_store_in_dir(d.path.string()).value();
  const int n = static_cast<int>(st.range(0));
  std::int64_t t = 0;
  for (auto _ : st) {
    auto s = append_batch(store, "cpu{host=\"a\"}", 1, kHour, {"v"}, batch(t, n));
    if (!s.ok()) st.SkipWithError(s.error().text().c_str());
    t += n;
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_AppendBatch)->Arg(1)->Arg(1000)->Arg(10000)->UseRealTime();

// Shared 10M-point series, loaded once.
struct Big {
  Dir dir{"big"};
  TsdbStore store;
  static constexpr std::int64_t kPoints = 10'000'000;
  Big() {
    store = open_series_store_in_dir(dir.path.string()).value();
    for (std::int64_t t = 0; t < kPoints; t += 100'000) (void)append_batch(store, "big", 1, kHour, {"v"}, batch(t, 100'000));
  }
};
Big& big() {
  static Big b;
  return b;
}

void BM_RangeQuery(benchmark::State& st) {
  Big& b = big();
  const std::int64_t span = Big::kPoints * st.range(0) / 100;
  std::size_t got = 0;
  for (auto _ : st) {
    auto r = ts_query_range(b.store, "big", 0, span * kSec);
    got = r->size();
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(got));
  st.SetLabel(std::to_string(got) + " points");
}
BENCHMARK(BM_RangeQuery)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PromqlRateOverBigSeries(benchmark::State& st) {
  Big& b = big();
  EvalContext ctx{std::make_shared<TsdbSeriesSource>(b.store)};
  auto q = parse_promql("rate(big[1h])").value();
  for (auto _ : st) {
    auto v = eval_promql(ctx, q, 5'000'000 * kSec);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PromqlRateOverBigSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
