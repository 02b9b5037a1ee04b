// Checkpoint cost on a large graph, against the server binary: one graph of
// 100k nodes and 1M edges is checkpointed while writer clients send AddNode
// to a second graph of the same server (each waits for its acknowledgement
// before the next; one shard file, so both graphs share its writer).
// Reported: the checkpoint's time, the clients' write throughput and
// latency with no checkpoint running and while one runs. Beside it, the
// disk's own bound for the same amount of data: writing the stored size in
// one file with one fsync.
//
// OV_CHECKPOINT_BENCH_ROUNDS sets how many checkpoints are timed (default 3).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"
#include "ov/codec/msgpack.hpp"
#include "support/server_process.hpp"

using Clock = std::chrono::steady_clock;
using bench_client::Bytes;
using bench_client::Conn;
using bench_client::percentile;

namespace {

constexpr int kNodes = 100'000;
constexpr int kEdges = 1'000'000;
constexpr int kBatch = 10'000;
constexpr int kClients = 8;
const std::string kGraph = "team:big";
const std::string kHot = "team:hot";

int rounds() {
  const char* s = std::getenv("OV_CHECKPOINT_BENCH_ROUNDS");
  int v = s ? std::atoi(s) : 3;
  return v > 0 ? v : 3;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One BatchUpdate of `count` operations starting at `first`.
Bytes load_batch(std::uint64_t id, bool nodes, int first, int count, std::mt19937& rng) {
  ov::codec::Writer ops;
  ops.write_array_header(std::uint32_t(count));
  std::uniform_int_distribution<int> pick(0, kNodes - 1);
  for (int i = first; i < first + count; ++i) {
    if (nodes) {
      ops.write_map_header(3);
      ops.write_str("op");
      ops.write_str("add_node");
      ops.write_str("id");
      ops.write_str("n" + std::to_string(i));
      ops.write_str("properties");
      ops.write_map_header(1);
      ops.write_str("k");
      ops.write_uint(std::uint64_t(i));
    } else {
      ops.write_map_header(4);
      ops.write_str("op");
      ops.write_str("add_edge");
      ops.write_str("source");
      ops.write_str("n" + std::to_string(pick(rng)));
      ops.write_str("target");
      ops.write_str("n" + std::to_string(pick(rng)));
      ops.write_str("properties");
      ops.write_map_header(1);
      ops.write_str("w");
      ops.write_uint(std::uint64_t(i % 100));
    }
  }
  const Bytes body = ops.take();
  return bench_client::request(id, kGraph, "BatchUpdate", [&](ov::codec::Writer& w) {
    w.write_map_header(1);
    w.write_str("operations_msgpack");
    w.write_bin(ov::codec::ByteView(body.data(), body.size()));
  });
}

std::uint64_t dir_bytes(const std::filesystem::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

// Writes `bytes` into a new file and syncs it once; milliseconds.
double raw_write_ms(const std::filesystem::path& dir, std::uint64_t bytes) {
  const std::string path = (dir / "raw-probe").string();
  std::vector<char> chunk(1 << 20, 'x');
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (std::uint64_t left = bytes; left > 0;) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
    if (::write(fd, chunk.data(), n) != ssize_t(n)) break;
    left -= n;
  }
  ::fsync(fd);
  ::close(fd);
  double ms = ms_since(t0);
  ::unlink(path.c_str());
  return ms;
}

struct Sample {
  Clock::time_point done;
  double us;
};

// Args: backend (0 snapshot+WAL with fsync each, 1 shard files in
// authoritative mode).
void BM_CheckpointUnderWrites(benchmark::State& state) {
  const int backend = int(state.range(0));
  state.SetLabel(backend == 0 ? "snapshot+wal fsync=each" : "kvs+authoritative");

  ov::testing::ScratchDir dir("checkpoint-bench");
  const auto data = dir.path / "data";
  std::uint16_t port = ov::testing::free_loopback_port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ov::testing::ServerOptions o;
  o.args = {"--tcp-addr", addr, "--persist-dir", data.string(), "--checkpoint-interval", "0"};
  o.env["TMPDIR"] = dir.path.string();
  o.env["ORVANE_ALLOW_INSECURE"] = "1";
  o.env["ORVANE_PERSIST_BACKEND"] = backend == 0 ? "snapshot" : "kvs";
  o.env["ORVANE_WAL_FSYNC"] = "each";
  o.env["ORVANE_KVS_SHARDS"] = "1";
  if (backend == 1) o.env["ORVANE_KVS_AUTHORITATIVE"] = "1";
  ov::testing::ServerProcess server(o);
  if (!server.wait_for_stdout("Listening on TCP: " + addr, std::chrono::seconds(60))) {
    state.SkipWithError(("server did not start: " + server.stderr_text()).c_str());
    return;
  }
  Conn admin(port);
  if (!admin.ok() || !admin.call(bench_client::create_graph(kGraph)) || !admin.call(bench_client::create_graph(kHot))) {
    state.SkipWithError("CreateGraph failed");
    return;
  }
  std::mt19937 rng(7);
  std::uint64_t id = 10;
  for (int at = 0; at < kNodes; at += kBatch)
    if (!admin.call(load_batch(++id, true, at, kBatch, rng))) return state.SkipWithError("node load failed");
  for (int at = 0; at < kEdges; at += kBatch)
    if (!admin.call(load_batch(++id, false, at, kBatch, rng))) return state.SkipWithError("edge load failed");
  const Bytes checkpoint = bench_client::request(2, kGraph, "Checkpoint", nullptr);
  auto t_first = Clock::now();
  if (!admin.call(checkpoint)) return state.SkipWithError("first checkpoint failed");
  const double first_ms = ms_since(t_first);
  const std::uint64_t stored = backend == 0 ? std::filesystem::file_size(data / "team_big.mp") : dir_bytes(data);

  std::atomic<bool> stop{false};
  std::vector<std::vector<Sample>> samples(kClients);
  std::atomic<std::uint64_t> errors{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      Conn c(port);
      if (!c.ok()) return errors.fetch_add(1), void();
      auto& mine = samples[std::size_t(i)];
      mine.reserve(1 << 18);
      const std::string prefix = "w" + std::to_string(i) + "-";
      for (std::uint64_t seq = 0; !stop.load(); ++seq) {
        Bytes body = bench_client::add_node(seq, kHot, prefix + std::to_string(seq));
        auto s = Clock::now();
        if (!c.call(body)) {
          errors.fetch_add(1);
          if (!c.ok()) return;
        }
        auto e = Clock::now();
        mine.push_back({e, std::chrono::duration<double, std::micro>(e - s).count()});
      }
    });

  // Idle window, then checkpoints with idle gaps between them.
  const auto idle_from = Clock::now() + std::chrono::milliseconds(500);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto idle_to = Clock::now();
  std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
  std::vector<double> checkpoint_ms;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      // A change, so that the big graph is written again.
      if (!admin.call(bench_client::add_node(++id, kGraph, "touch-" + std::to_string(r)))) errors.fetch_add(1);
      auto t0 = Clock::now();
      if (!admin.call(checkpoint)) errors.fetch_add(1);
      windows.emplace_back(t0, Clock::now());
      checkpoint_ms.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  stop = true;
  for (auto& t : clients) t.join();

  auto rate = [&](Clock::time_point from, Clock::time_point to, std::vector<double>& lat) {
    std::uint64_t n = 0;
    for (const auto& s : samples)
      for (const auto& x : s)
        if (x.done >= from && x.done < to) {
          ++n;
          lat.push_back(x.us);
        }
    return double(n) / std::chrono::duration<double>(to - from).count();
  };
  std::vector<double> idle_lat, busy_lat;
  const double idle_rate = rate(idle_from, idle_to, idle_lat);
  double busy_writes = 0, busy_seconds = 0;
  for (const auto& [a, b] : windows) {
    busy_writes += rate(a, b, busy_lat) * std::chrono::duration<double>(b - a).count();
    busy_seconds += std::chrono::duration<double>(b - a).count();
  }
  state.counters["first_checkpoint_ms"] = first_ms;
  state.counters["checkpoint_ms_p50"] = percentile(checkpoint_ms, 0.5);
  state.counters["idle_writes_per_s"] = idle_rate;
  state.counters["idle_p99_us"] = percentile(idle_lat, 0.99);
  state.counters["busy_writes_per_s"] = busy_seconds > 0 ? busy_writes / busy_seconds : 0;
  state.counters["busy_p99_us"] = percentile(busy_lat, 0.99);
  state.counters["busy_max_us"] = percentile(busy_lat, 1.0);
  state.counters["stored_MB"] = double(stored) / 1e6;
  state.counters["raw_write_fsync_ms"] = raw_write_ms(dir.path, stored);
  state.counters["errors"] = double(errors.load());
  server.interrupt_and_wait(std::chrono::seconds(120));
}

}  // namespace

BENCHMARK(BM_CheckpointUnderWrites)
    ->ArgNames({"backend"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
