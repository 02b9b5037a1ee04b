#include "ov/jobs/transitions.hpp"

#include <cmath>

#include "ov/jobs/record.hpp"

namespace ov::jobs {

namespace {

// A guard refusal for the record as read.
JobStoreError refuse(const AnalyticsJob& job, std::string_view job_id, std::string_view reason) {
  return JobStoreError::invalid_transition(std::string(job_id), state_name(job.state), reason);
}

Checkpoint fresh_checkpoint(std::string stage, std::int64_t at) {
  Checkpoint c;
  c.progress = 0.0;
  c.stage = std::move(stage);
  c.updated_at_ms = at;
  return c;
}

}  // namespace

JobResult<AnalyticsJob> submit_job(JobStore& store, const JobSubmission& s) {
  std::int64_t now = now_unix_ms();
  auto id = store.next_job_id();
  if (!id) return id.error();
  AnalyticsJob job;
  job.job_id = std::move(*id);
  job.input_snapshot = s.input_snapshot;
  job.policy = s.policy;
  job.algo = s.algo;
  job.retry.max_attempts = s.max_attempts == 0 ? 1 : s.max_attempts;
  job.retry.backoff_ms = s.backoff_ms;
  job.retry.attempts_made = 0;
  job.state = JobState::make_Submitted();
  job.cancel_requested = false;
  job.created_at_ms = job.updated_at_ms = now;
  if (auto put = put_job_record(store, job); !put) return put.error();
  return job;
}

JobResult<AnalyticsJob> start_running(JobStore& store, std::string_view job_id) {
  return store.update(job_id, [&](AnalyticsJob& job) -> JobResult<bool> {
    switch (job.state.index()) {
      case JobState::kSubmitted:
        job.state = JobState::make_Running({fresh_checkpoint("started", now_unix_ms())});
        return true;
      case JobState::kRunning: return true;
      default: return refuse(job, job_id, "start_running requires Submitted (or already Running)");
    }
  });
}

JobResult<AnalyticsJob> request_cancel(JobStore& store, std::string_view job_id) {
  return store.update(job_id, [&](AnalyticsJob& job) -> JobResult<bool> {
    switch (job.state.index()) {
      case JobState::kSubmitted:
        job.state = JobState::make_Cancelled({std::nullopt});
        job.cancel_requested = true;
        return true;
      case JobState::kRunning:
        job.cancel_requested = true;
        return true;
      default: return refuse(job, job_id, "cannot cancel a job already in a terminal state");
    }
  });
}

JobResult<AnalyticsJob> mark_cancelled(JobStore& store, std::string_view job_id) {
  return store.update(job_id, [&](AnalyticsJob& job) -> JobResult<bool> {
    const auto* running = job.state.if_Running();
    if (!running) return refuse(job, job_id, "mark_cancelled requires Running");
    if (!job.cancel_requested) return refuse(job, job_id, "mark_cancelled requires a prior request_cancel");
    Checkpoint last = running->checkpoint;
    job.state = JobState::make_Cancelled({std::move(last)});
    return true;
  });
}

JobResult<AnalyticsJob> resume(JobStore& store, std::string_view job_id) {
  return store.update(job_id, [&](AnalyticsJob& job) -> JobResult<bool> {
    if (job.state.index() == JobState::kRunning) return true;
    const auto* failed = job.state.if_Failed();
    if (!failed)
      return refuse(job, job_id,
                    "resume requires Failed (with retries remaining) or an orphaned Running job");
    std::uint32_t allowed = job.retry.max_attempts == 0 ? 1 : job.retry.max_attempts;
    if (job.retry.attempts_made >= allowed)
      return refuse(job, job_id, "no retries remaining (retry.attempts_made >= max_attempts)");
    Checkpoint from = failed->checkpoint ? *failed->checkpoint : fresh_checkpoint("", 0);
    job.state = JobState::make_Running({std::move(from)});
    job.cancel_requested = false;
    return true;
  });
}

JobResult<AnalyticsJob> checkpoint(JobStore& store, std::string_view job_id, double progress,
                                   std::string_view stage,
                                   std::optional<std::vector<std::uint8_t>> state_blob) {
  return store.update(job_id, [&](AnalyticsJob& job) -> JobResult<bool> {
    if (job.state.index() != JobState::kRunning) return refuse(job, job_id, "checkpoint requires Running");
    Checkpoint c;
    // NaN passes through both comparisons unchanged.
    c.progress = progress < 0.0 ? 0.0 : progress > 1.0 ? 1.0 : progress;
    c.stage = std::string(stage);
    c.state_blob = std::move(state_blob);
    c.updated_at_ms = now_unix_ms();
    job.state = JobState::make_Running({std::move(c)});
    return true;
  });
}

JobResult<AnalyticsJob> fail(JobStore& store, std::string_view job_id, std::string reason) {
  return store.update(job_id, [&](AnalyticsJob& job) -> JobResult<bool> {
    const auto* running = job.state.if_Running();
    if (!running) return refuse(job, job_id, "fail requires Running");
    Checkpoint last = running->checkpoint;
    job.state = JobState::make_Failed({std::move(reason), std::move(last)});
    // Saturates: a wrapped count would hand out retries again.
    if (job.retry.attempts_made != UINT32_MAX) job.retry.attempts_made += 1;
    return true;
  });
}

JobResult<AnalyticsJob> succeed(JobStore& store, std::string_view job_id, std::string_view result_ref) {
  return store.update(job_id, [&](AnalyticsJob& job) -> JobResult<bool> {
    if (const auto* done = job.state.if_Succeeded(); done && done->result_ref == result_ref) return false;
    const auto* running = job.state.if_Running();
    if (!running)
      return refuse(job, job_id, "succeed requires Running (or a matching already-Succeeded no-op)");
    Checkpoint c;
    c.progress = 1.0;
    c.stage = running->checkpoint.stage;
    c.state_blob = running->checkpoint.state_blob;
    c.updated_at_ms = now_unix_ms();
    job.state = JobState::make_Succeeded({std::string(result_ref), std::move(c)});
    return true;
  });
}

}  // namespace ov::jobs
