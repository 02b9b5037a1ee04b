// Helpers shared by the job-store tests.
#pragma once

#include <string>

#include "ov/jobs/record.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace ov::jobs::testing {

using TempDir = ov::util::testing::TempDir;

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
