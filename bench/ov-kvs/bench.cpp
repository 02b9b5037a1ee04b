// Commit cost by durability, and bulk put / scan rates of the table layer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "ov/kvs/kvs.hpp"

using namespace ov::kvs;
namespace fs = std::filesystem;

namespace {

struct BenchStore {
  std::string dir;
  Store store;
  Table table;
  explicit BenchStore(const char* name) {
    dir = (fs::temp_directory_path() / ("ov-kvs-bench-" + std::to_string(::getpid()) + "-" + name)).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = Store::open(dir + "/b.kvs", {.tables = {{"t"}}}).value();
    table = store.table("t").value();
  }
  ~BenchStore() {
    store = Store();
    fs::remove_all(dir);
  }
};

void BM_SmallCommit(benchmark::State& st) {
  BenchStore b(st.range(0) ? "imm" : "none");
  Durability d = st.range(0) ? Durability::Immediate : Durability::None;
  std::uint64_t i = 0;
  for (auto _ : st) {
    auto k = key::Builder().u64(i++).take();
    auto s = b.store.update([&](WriteTxn& w) { return w.put(b.table, k, "value-of-some-bytes"); }, d);
    if (!s.ok()) st.SkipWithError(s.message().c_str());
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel(st.range(0) ? "synced commit" : "commit without sync");
}
BENCHMARK(BM_SmallCommit)->Arg(0)->Arg(1)->UseRealTime();

void BM_BulkPut(benchmark::State& st) {
  BenchStore b("bulk");
  const std::string val(100, 'v');
  std::uint64_t i = 0;
  for (auto _ : st) {
    auto w = b.store.begin_write().value();
    for (int n = 0; n < 10000; ++n) (void)w.put(b.table, key::Builder().str("series").u64(i++).take(), val);
    (void)w.commit(Durability::None);
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_BulkPut)->UseRealTime();

void BM_Scan(benchmark::State& st) {
  BenchStore b("scan");
  const std::string val(100, 'v');
  {
    auto w = b.store.begin_write().value();
    for (int n = 0; n < 200000; ++n) (void)w.put(b.table, key::Builder().u64(n).take(), val);
    (void)w.commit();
  }
  for (auto _ : st) {
    auto r = b.store.begin_read().value();
    std::size_t bytes = 0;
    (void)r.scan(b.table, Range::all(), [&](std::string_view k, std::string_view v) {
      bytes += k.size() + v.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
  st.SetItemsProcessed(st.iterations() * 200000);
}
BENCHMARK(BM_Scan)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
