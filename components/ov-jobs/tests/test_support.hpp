// Helpers shared by the job-store tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ov/jobs/record.hpp"

namespace ov::jobs::testing {

// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-jobs-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A record in the given state, as a submission would have stored it.
inline AnalyticsJob job_in(std::string id, JobState state) {
  AnalyticsJob j;
  j.job_id = std::move(id);
  j.input_snapshot = {"g", 3};
  j.policy = {"t", "a", "p", 0, std::nullopt, std::nullopt};
  j.algo = {"f", "x", "d", "c", "e"};
  j.retry = {1, 1000, 0};
  j.state = std::move(state);
  j.created_at_ms = j.updated_at_ms = 1;
  return j;
}

}  // namespace ov::jobs::testing
