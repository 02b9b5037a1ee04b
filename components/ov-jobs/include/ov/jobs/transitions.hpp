// Job creation and the job state machine.
//
//   Submitted -> Running (start_running) | Cancelled (request_cancel)
//   Running   -> Running (checkpoint, start_running, request_cancel, resume)
//              | Succeeded (succeed) | Failed (fail) | Cancelled (mark_cancelled)
//   Failed    -> Running (resume, while retries remain)
//   Succeeded, Cancelled: final.
//
// Each transition reads the record, checks its guard, changes it, stamps
// updated_at_ms and writes it back inside one write transaction of the
// store, so concurrent transitions on one job never lose each other's
// changes (a runner's checkpoint cannot undo a client's cancel request).
// A refused guard is InvalidTransition with the job id as passed, the
// state's name and a fixed reason; nothing is written then. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/jobs/error.hpp"
#include "ov/jobs/job_records.hpp"
#include "ov/jobs/store.hpp"

namespace ov::jobs {

struct JobSubmission {
  JobPolicy policy;
  InputSnapshotHandle input_snapshot;
  AlgoVersion algo;  // params_digest already computed
  std::uint64_t backoff_ms = 0;
  std::uint32_t max_attempts = 0;  // 0 is stored as 1
};

// A new Submitted record under the next job id. A failed write uses up the
// sequence number all the same.
JobResult<AnalyticsJob> submit_job(JobStore& store, const JobSubmission& submission);

// Submitted -> Running with a fresh checkpoint (0.0, "started"); Running
// stays as it is.
JobResult<AnalyticsJob> start_running(JobStore& store, std::string_view job_id);
// Submitted -> Cancelled; Running keeps running with cancel_requested set.
JobResult<AnalyticsJob> request_cancel(JobStore& store, std::string_view job_id);
// Running with cancel_requested -> Cancelled, keeping the last checkpoint.
JobResult<AnalyticsJob> mark_cancelled(JobStore& store, std::string_view job_id);
// Failed with retries left -> Running from its checkpoint; an orphaned
// Running job is taken as it is.
JobResult<AnalyticsJob> resume(JobStore& store, std::string_view job_id);

// The job runner's own transitions.
// Running -> Running with a new checkpoint; progress clamped to [0, 1]
// (NaN stays NaN).
JobResult<AnalyticsJob> checkpoint(JobStore& store, std::string_view job_id, double progress,
                                   std::string_view stage,
                                   std::optional<std::vector<std::uint8_t>> state_blob);
// Running -> Failed with the reason, keeping the checkpoint; one more attempt made.
JobResult<AnalyticsJob> fail(JobStore& store, std::string_view job_id, std::string reason);
// Running -> Succeeded (progress 1.0); a Succeeded job with the same
// result_ref is returned unchanged and nothing is written.
JobResult<AnalyticsJob> succeed(JobStore& store, std::string_view job_id, std::string_view result_ref);

}  // namespace ov::jobs
