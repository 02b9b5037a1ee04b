// ov-jobs_upserts DIR N: N committed checkpoint transitions of one job.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ov/jobs/transitions.hpp"

using namespace ov::jobs;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ov-jobs_upserts DIR N\n");
    return 2;
  }
  auto store = open_job_store(argv[1]);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().display().c_str());
    return 1;
  }
  AnalyticsJob j;
  j.job_id = "job-0000000000000001";
  j.input_snapshot = {"graph", 42};
  j.policy = {"tenant", "actor", "purpose", 0, std::nullopt, std::nullopt};
  j.algo = {"mining", "apriori", "0123456789abcdef0123456789abcdef", "1.0.0", "linux"};
  j.retry = {3, 1000, 0};
  j.state = JobState::make_Running({{0.0, "started", std::nullopt, 0}});
  if (!put_job_record(**store, j).ok()) return 1;
  long n = std::atol(argv[2]);
  for (long i = 0; i < n; ++i) {
    auto r = checkpoint(**store, j.job_id, double(i % 100) / 100.0, "computing", std::nullopt);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
  }
  return 0;
}
