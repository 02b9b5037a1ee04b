// Durable write throughput and latency through the native transport,
// against the real server binary on loopback: each client is one
// connection that sends AddNode, waits for the acknowledgement, and sends
// the next. Swept over the persistence backend (snapshot+WAL; the shard
// files in authoritative mode), the fsync policy (each / interval / off)
// and 1 or 16 clients. Beside it, the raw fsync rate of the disk under the
// temporary directory: the physical limit of one-at-a-time durable commits.
//
// OV_WRITE_BENCH_SECONDS sets the measuring time of each case (default 2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"
#include "raw_fsync.hpp"
#include "ov/codec/msgpack.hpp"
#include "support/server_process.hpp"

using Clock = std::chrono::steady_clock;
using bench_client::Bytes;
using bench_client::Conn;
using bench_client::percentile;

namespace {

std::chrono::duration<double> measure_time() {
  const char* s = std::getenv("OV_WRITE_BENCH_SECONDS");
  double v = s ? std::atof(s) : 2.0;
  return std::chrono::duration<double>(v > 0 ? v : 2.0);
}

const char* const kBackends[] = {"snapshot", "kvs"};
const char* const kFsync[] = {"each", "interval", "off"};

// Args: backend (0 snapshot+WAL, 1 kvs authoritative), fsync (0 each,
// 1 interval of 100 ms, 2 off), clients.
void BM_DurableAddNode(benchmark::State& state) {
  const int backend = int(state.range(0));
  const int fsync = int(state.range(1));
  const int clients = int(state.range(2));
  state.SetLabel(std::string(kBackends[backend]) + (backend == 1 ? "+authoritative" : "+wal") + " fsync=" +
                 kFsync[fsync]);

  ov::testing::ScratchDir dir("write-bench");
  std::uint16_t port = ov::testing::free_loopback_port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ov::testing::ServerOptions o;
  o.args = {"--tcp-addr", addr, "--persist-dir", (dir.path / "data").string()};
  o.env["TMPDIR"] = dir.path.string();
  o.env["ORVANE_ALLOW_INSECURE"] = "1";
  o.env["ORVANE_PERSIST_BACKEND"] = kBackends[backend];
  o.env["ORVANE_WAL_FSYNC"] = kFsync[fsync];
  if (backend == 1) o.env["ORVANE_KVS_AUTHORITATIVE"] = "1";
  ov::testing::ServerProcess server(o);
  if (!server.wait_for_stdout("Listening on TCP: " + addr)) {
    state.SkipWithError(("server did not start: " + server.stderr_text()).c_str());
    return;
  }
  {
    Conn c(port);
    bool created = c.ok() && c.call(bench_client::create_graph("team:bench"));
    if (!created) {
      state.SkipWithError("CreateGraph failed");
      return;
    }
  }

  std::vector<double> all;
  std::uint64_t writes = 0, errors = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<std::uint64_t> errs{0};
    const auto t0 = Clock::now();
    const auto stop = t0 + measure_time();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        Conn c(port);
        if (!c.ok()) return errs.fetch_add(1), void();
        auto& mine = lat[std::size_t(i)];
        mine.reserve(1 << 16);
        const std::string prefix = "c" + std::to_string(i) + "-";
        for (std::uint64_t seq = 0; Clock::now() < stop; ++seq) {
          Bytes body = bench_client::add_node(seq, "team:bench", prefix + std::to_string(seq));
          auto s = Clock::now();
          bool ok = c.call(body);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          if (!ok) {
            errs.fetch_add(1);
            if (!c.ok()) return;
          }
        }
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : lat) {
      writes += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
    errors += errs.load();
  }
  state.counters["writes_per_s"] = double(writes) / seconds;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["errors"] = double(errors);
  server.interrupt_and_wait(std::chrono::seconds(60));
}

// Appends a 128-byte record and fsyncs, in a loop, one file per thread:
// what the disk gives to commits that each wait for their own sync.
void BM_RawFsync(benchmark::State& state) {
  ov::testing::ScratchDir dir("fsync-probe");
  bench_client::run_raw_fsync(state, dir.path, measure_time());
}

}  // namespace

BENCHMARK(BM_RawFsync)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableAddNode)
    ->ArgNames({"backend", "fsync", "clients"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 16}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
