// Committed job transitions per second (one thread, 16 threads) beside the
// raw fsync rate of the same file system, and open time over 100,000 jobs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "ov/jobs/ids.hpp"
#include "ov/jobs/record.hpp"
#include "ov/jobs/transitions.hpp"

using namespace ov::jobs;
namespace fs = std::filesystem;

namespace {

fs::path bench_dir(const char* name) {
  fs::path p = fs::temp_directory_path() / ("ov-jobs-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  return p;
}

AnalyticsJob running_job(std::string id) {
  AnalyticsJob j;
  j.job_id = std::move(id);
  j.input_snapshot = {"graph", 42};
  j.policy = {"tenant", "actor", "purpose", 0, std::nullopt, std::nullopt};
  j.algo = {"mining", "apriori", "0123456789abcdef0123456789abcdef", "1.0.0", "linux"};
  j.retry = {3, 1000, 0};
  j.state = JobState::make_Running({{0.0, "started", std::nullopt, 0}});
  return j;
}

std::shared_ptr<JobStore> shared_store() {
  static std::shared_ptr<JobStore> store;
  static std::once_flag once;
  std::call_once(once, [] { store = open_job_store(bench_dir("transitions")).value(); });
  return store;
}

void BM_Transition(benchmark::State& st) {
  auto store = shared_store();
  std::string id = "job-t" + std::to_string(st.thread_index());
  if (!put_job_record(*store, running_job(id)).ok()) st.SkipWithError("seed failed");
  double p = 0;
  for (auto _ : st) {
    p = p >= 1.0 ? 0.0 : p + 0.01;
    auto r = checkpoint(*store, id, p, "computing", std::nullopt);
    if (!r.ok()) st.SkipWithError(r.error().display().c_str());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Transition)->Threads(1)->Threads(16)->UseRealTime();

// The floor under any durable commit: one small write and fdatasync.
void BM_FsyncProbe(benchmark::State& st) {
  fs::path dir = bench_dir("fsync");
  fs::create_directories(dir);
  int fd = ::open((dir / "probe").c_str(), O_RDWR | O_CREAT, 0600);
  char page[4096] = {};
  for (auto _ : st) {
    if (::pwrite(fd, page, sizeof page, 0) != ssize_t(sizeof page) || ::fdatasync(fd) != 0)
      st.SkipWithError("write failed");
  }
  ::close(fd);
  fs::remove_all(dir);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FsyncProbe)->UseRealTime();

void BM_OpenWith100kJobs(benchmark::State& st) {
  fs::path dir = bench_dir("open");
  {
    auto store = open_job_store(dir).value();
    auto db = ov::kvs::Store::open((dir / "jobs.kvs").string()).value();
    auto w = db.begin_write().value();
    auto t = w.open_table("analytics_jobs").value();
    for (std::uint64_t i = 1; i <= 100000; ++i) {
      AnalyticsJob j = running_job(format_job_id(i));
      auto bytes = encode_job_record(j).value();
      (void)w.put(t, j.job_id, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    (void)w.commit();
  }
  for (auto _ : st) {
    auto store = open_job_store(dir);
    if (!store.ok() || (*store)->job_sequence() != 100000) st.SkipWithError("open failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenWith100kJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
