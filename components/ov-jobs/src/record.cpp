#include "ov/jobs/record.hpp"

#include "ov/codec/engine.hpp"

namespace ov::jobs {

JobResult<ov::codec::Bytes> encode_job_record(const AnalyticsJob& job) {
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::type_of<AnalyticsJob>(), &job);
  if (!w.ok()) return JobStoreError::codec(w.status().message());
  return w.take();
}

JobResult<AnalyticsJob> decode_job_record(std::string_view stored) {
  auto job = ov::codec::from_msgpack<AnalyticsJob>(ov::codec::as_bytes(stored), ov::codec::kDefaultDepth);
  if (!job) return JobStoreError::codec(job.message());
  return std::move(*job);
}

std::string_view state_name(const JobState& state) {
  switch (state.index()) {
    case JobState::kSubmitted: return "submitted";
    case JobState::kRunning: return "running";
    case JobState::kSucceeded: return "succeeded";
    case JobState::kFailed: return "failed";
    default: return "cancelled";
  }
}

}  // namespace ov::jobs
