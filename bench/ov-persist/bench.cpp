// Durable-write throughput of the log writer by sync policy and number of
// committing threads, beside the raw fsync rate of the disk holding the
// temp directory (the physical limit of durable commits), and the batch
// applier's cost per write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "ov/core/graph.hpp"
#include "persist/coalescer.hpp"
#include "persist/wal.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path bench_dir() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("ov-persist-bench-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

void BM_RawFsync(benchmark::State& state) {
  fs::path dir = bench_dir();
  int fd = ::open((dir / "probe").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (auto _ : state) {
    if (::write(fd, "abcd", 4) != 4) state.SkipWithError("write");
    ::fsync(fd);
  }
  ::close(fd);
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFsync)->UseRealTime();

struct Shared {
  std::shared_ptr<ov::persist::WalService> svc;
  fs::path dir;
};
Shared g_shared;

// arg 0: policy (0 off, 1 interval 100ms, 2 each); durable appends.
void BM_WalDurableAppend(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared.dir = bench_dir();
    ov::persist::WalFsyncPolicy p;
    p.kind = state.range(0) == 0 ? ov::persist::WalFsyncKind::Off
             : state.range(0) == 1 ? ov::persist::WalFsyncKind::Interval
                                   : ov::persist::WalFsyncKind::Each;
    g_shared.svc = ov::persist::WalService::spawn(g_shared.dir, p, 65536);
  }
  std::string payload(120, 'x');
  std::string key = "g" + std::to_string(state.thread_index() % 4);
  for (auto _ : state) {
    if (!g_shared.svc->append_durable(key, payload).ok()) state.SkipWithError("append");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_shared.svc->shutdown();
    g_shared.svc.reset();
    fs::remove_all(g_shared.dir);
  }
}
BENCHMARK(BM_WalDurableAppend)->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(16)->UseRealTime();

// Non-blocking appends (the default record path): queue insertion cost.
void BM_WalQueuedAppend(benchmark::State& state) {
  fs::path dir = bench_dir();
  auto svc = ov::persist::WalService::spawn(dir, {ov::persist::WalFsyncKind::Interval, 100ms}, 65536);
  std::string payload(120, 'x');
  for (auto _ : state) svc->append("g", payload);
  svc->shutdown();
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(svc->dropped());
  fs::remove_all(dir);
}
BENCHMARK(BM_WalQueuedAppend)->UseRealTime();

void BM_ApplyBatch(benchmark::State& state) {
  auto g = ov::core::DoxalGraph::create();
  ov::persist::WriterCounters counters;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::vector<ov::persist::WriteItem> batch;
    for (int i = 0; i < state.range(0); ++i) {
      ov::persist::WriteOp op;
      op.node_id = "n" + std::to_string(n++ % 100000);
      op.properties = {0x80};
      batch.push_back({std::chrono::steady_clock::now(), std::move(op)});
    }
    ov::persist::apply_batch(g, "bench", std::move(batch), counters);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyBatch)->Arg(1)->Arg(32);

}  // namespace
