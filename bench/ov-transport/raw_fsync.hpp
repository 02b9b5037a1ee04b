// The disk's own rate for commits that each wait for their own sync, beside
// which the durable-write benchmarks read their figures.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"

namespace bench_client {

// Appends a 128-byte record and fsyncs, in a loop for `window`, one file per
// thread (state.range(0) threads) under `dir`.
inline void run_raw_fsync(benchmark::State& state, const std::filesystem::path& dir,
                          std::chrono::duration<double> window) {
  using Clock = std::chrono::steady_clock;
  const int threads_n = int(state.range(0));
  std::vector<double> all;
  std::uint64_t syncs = 0, failures = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads_n));
    std::atomic<std::uint64_t> fails{0};
    const auto t0 = Clock::now();
    const auto stop = t0 + window;
    std::vector<std::thread> threads;
    for (int i = 0; i < threads_n; ++i)
      threads.emplace_back([&, i] {
        std::string path = (dir / ("probe-" + std::to_string(i))).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return fails.fetch_add(1), void();
        char record[128];
        std::fill(std::begin(record), std::end(record), char('a' + i % 26));
        auto& mine = lat[std::size_t(i)];
        while (Clock::now() < stop) {
          auto s = Clock::now();
          if (::write(fd, record, sizeof record) != ssize_t(sizeof record) || ::fsync(fd) != 0) fails.fetch_add(1);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
        ::close(fd);
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : lat) {
      syncs += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
    failures += fails.load();
  }
  state.counters["fsync_per_s"] = double(syncs) / seconds;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["errors"] = double(failures);
}

}  // namespace bench_client
