// The observability store in process: log ingestion at 1 and 16 threads
// beside the disk's own sequential write rate for the same bytes, segment
// write and read, log search over 100 segments, and remote-write decoding
// plus ingestion beside promtool's own ingest benchmark on the same series.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <snappy.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/obs/obs_store.hpp"
#include "server/obs/remote_write.hpp"
#include "remote_write_body.hpp"

namespace {
using namespace ov::server::obs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Dir {
  fs::path path;
  explicit Dir(const std::string& tag) {
    path = fs::temp_directory_path() / ("ov-obs-bench-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
};

std::vector<LogRecord> records(const std::string& stream, int n, std::int64_t first_ts) {
  std::vector<LogRecord> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.push_back({first_ts + i, stream, i % 10 ? "info" : "error",
                   "request " + std::to_string(first_ts + i) + " served in 12 ms from cache shard 7",
                   {{"host", "web" + std::to_string(i % 8)}, {"path", "/api/orders"}}});
  return out;
}

std::uint64_t bytes_of(const std::vector<LogRecord>& rs) {
  std::uint64_t n = 0;
  for (const auto& r : rs) n += 8 + r.stream.size() + r.severity.size() + r.message.size() + attrs_json(r.attributes).size();
  return n;
}

// Sequential write of `bytes` and one fsync, as MB/s.
double disk_write_mb_s(const fs::path& dir, std::uint64_t bytes) {
  std::vector<char> chunk(1 << 20, 'x');
  const auto t0 = Clock::now();
  int fd = ::open((dir / "raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (std::uint64_t left = bytes; left > 0;) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
    if (::write(fd, chunk.data(), n) != ssize_t(n)) break;
    left -= n;
  }
  ::fsync(fd);
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(dir / "raw");
  return double(bytes) / 1e6 / s;
}

// Args: threads, each ingesting 50 calls of 1,000 records into its own stream.
void BM_IngestLogRecords(benchmark::State& state) {
  const int threads = int(state.range(0));
  constexpr int kCalls = 50, kPerCall = 1000;
  double seconds = 0;
  std::uint64_t total = 0, bytes = 0;
  Dir dir("ingest");
  for (auto _ : state) {
    fs::remove_all(dir.path / "p");
    ObsStoreOptions o;
    o.persist_dir = dir.path / "p";
    auto store = *open_obs_store(o);
    std::vector<std::vector<std::vector<LogRecord>>> work(threads);
    for (int t = 0; t < threads; ++t)
      for (int c = 0; c < kCalls; ++c) work[t].push_back(records("s" + std::to_string(t), kPerCall, c * kPerCall));
    for (const auto& w : work)
      for (const auto& call : w) bytes += bytes_of(call);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (auto& call : work[t]) (void)ingest_log_records(*store, std::move(call));
      });
    for (auto& th : pool) th.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    total += std::uint64_t(threads) * kCalls * kPerCall;
  }
  state.counters["records_per_s"] = double(total) / seconds;
  state.counters["MB_per_s"] = double(bytes) / 1e6 / seconds;
  state.counters["disk_seq_write_MB_per_s"] = disk_write_mb_s(dir.path, 256u << 20);
}
BENCHMARK(BM_IngestLogRecords)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SegmentWriteRead(benchmark::State& state) {
  auto rs = records("web", 100'000, 0);
  double write_s = 0, read_s = 0;
  std::uint64_t file_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bytes = write_log_segment_parquet(rs);
    auto t1 = Clock::now();
    auto back = decode_log_segment(*bytes);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(back);
    write_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
    file_bytes += bytes->size();
  }
  state.counters["write_MB_per_s"] = double(file_bytes) / 1e6 / write_s;
  state.counters["read_MB_per_s"] = double(file_bytes) / 1e6 / read_s;
  state.counters["file_MB"] = double(file_bytes) / 1e6 / double(state.iterations());
}
BENCHMARK(BM_SegmentWriteRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchOver100Segments(benchmark::State& state) {
  Dir dir("search");
  ObsStoreOptions o;
  o.persist_dir = dir.path;
  o.flush_records = 1000;
  auto store = *open_obs_store(o);
  for (int c = 0; c < 100; ++c) (void)ingest_log_records(*store, records("web", 1000, c * 1000));
  LogSearchRequest req;
  req.stream = "web";
  req.query = "served cache";
  req.severity = "error";
  req.limit = 100;
  for (auto _ : state) {
    auto hits = search_logs(*store, req);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["segments"] = double(store->segments.size());
}
BENCHMARK(BM_SearchOver100Segments)->Unit(benchmark::kMillisecond)->Iterations(10);

double promtool_samples_per_s(const fs::path& dir, int series, int scrapes) {
  {
    std::ofstream f(dir / "series.json");
    for (int s = 0; s < series; ++s)
      f << R"({"__name__":"bench_metric","instance":"host)" << s % 50 << R"(","job":"bench","series":")" << s << "\"}\n";
  }
  std::string cmd = "promtool tsdb bench write --metrics=" + std::to_string(series) + " --scrapes=" +
                    std::to_string(scrapes) + " --out=" + (dir / "promtool").string() + " " +
                    (dir / "series.json").string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  auto at = out.find("samples/sec: ");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 13);
}

// 1,000 series of 100 samples per body, 10 bodies.
void BM_RemoteWriteDecodeIngest(benchmark::State& state) {
  constexpr int kSeries = 1000, kSamples = 100, kBodies = 10;
  Dir dir("rw");
  std::vector<std::string> bodies;
  for (int b = 0; b < kBodies; ++b) bodies.push_back(obs_bench::remote_write_body(kSeries, kSamples, 1'700'000'000'000 + b * kSamples * 15'000));
  double seconds = 0;
  std::uint64_t samples = 0;
  for (auto _ : state) {
    fs::remove_all(dir.path / "tsdb");
    auto store = ov::tsdb::open_series_store_in_dir((dir.path / "tsdb").string()).value();
    auto t0 = Clock::now();
    for (const auto& body : bodies) {
      auto req = decode_remote_write(body);
      auto counts = ingest_remote_write(store, *req);
      samples += counts->samples;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["samples_per_s"] = double(samples) / seconds;
  state.counters["promtool_tsdb_bench_samples_per_s"] = promtool_samples_per_s(dir.path, kSeries, kSamples * kBodies);
}
BENCHMARK(BM_RemoteWriteDecodeIngest)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
