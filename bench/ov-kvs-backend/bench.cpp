// Group-commit throughput of the durable backend: acknowledged durable
// AddNodes per second from 1, 16 and 64 concurrent callers (each call waits
// for its synced group commit), beside a raw synced-commit probe of the
// store on the same disk (one put + fsync'd commit per operation).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/persistence/kvs_backend/kvs_backend.hpp"

namespace fs = std::filesystem;
using ov::method::Method;
using ov::server::persistence::KvsBackend;
using ov::server::persistence::WalFsyncPolicy;

namespace {

fs::path bench_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("ov_kvs_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void BM_DurableAddNode(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  fs::path dir = bench_dir("durable");
  WalFsyncPolicy p;
  p.kind = WalFsyncPolicy::Kind::Each;
  auto b = *KvsBackend::open(dir.string(), p, 4096, 1);
  std::atomic<std::uint64_t> seq{0};
  std::uint64_t acked = 0;
  for (auto _ : state) {
    // Each iteration: every client makes 32 acknowledged writes.
    std::vector<std::thread> ts;
    std::atomic<std::uint64_t> ok{0};
    for (int c = 0; c < clients; ++c)
      ts.emplace_back([&] {
        for (int i = 0; i < 32; ++i) {
          std::string id = "n" + std::to_string(seq++);
          auto m = Method::make_AddNode(ov::method::AddNodeParams{id, {0x80}});
          if (b->record_durable("bench", m).ok()) ++ok;
        }
      });
    for (auto& t : ts) t.join();
    acked += ok;
  }
  state.counters["acked_per_s"] = benchmark::Counter(static_cast<double>(acked), benchmark::Counter::kIsRate);
  b->shutdown_shard_writers();
  b.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_DurableAddNode)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RawSyncedCommit(benchmark::State& state) {
  fs::path dir = bench_dir("raw");
  auto store = *ov::kvs::Store::open((dir / "probe.kvs").string(), ov::kvs::Options{{{"t", true}}});
  auto t = *store.table("t");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto txn = store.begin_write().value();
    (void)txn.put(t, "k" + std::to_string(i++), "\x80");
    (void)txn.commit(ov::kvs::Durability::Immediate);
  }
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_RawSyncedCommit)->UseRealTime()->MinTime(2.0);

}  // namespace
