// The analytics job store: the file jobs.kvs in a directory, one record per
// job in the table `analytics_jobs` (job id -> stored AnalyticsJob, see
// record.hpp), and the job sequence that ids are taken from.
//
// The file is held exclusively while the store is open: a second open of
// it, from this process or another, fails at once with a Kvs error. The
// tables `analytics_job_committed_results` (text -> text), `job_intents`
// (text -> bytes) and `job_idempotency_ledger` (text -> text) are created
// empty at open and otherwise left alone.
//
// Thread-safe: one JobStore is shared (std::shared_ptr) by every task of
// the process. Reads run in read transactions beside each other and beside
// the writer; writes are serialised by the file's single write transaction
// and each commits durably before it returns. Every failure is a
// JobStoreError value.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/jobs/error.hpp"
#include "ov/jobs/job_records.hpp"
#include "ov/kvs/kvs.hpp"

namespace ov::jobs {

inline constexpr std::string_view kJobsFileName = "jobs.kvs";
inline constexpr std::string_view kJobsTable = "analytics_jobs";

class JobStore {
 public:
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The largest sequence number issued or found on disk.
  std::uint64_t job_sequence() const { return seq_.load(); }

  // The next job id, "job-" and 16 lowercase hex digits. The sequence never
  // wraps: past 2^64-1 it fails with "job sequence exhausted" and no id is
  // issued twice.
  JobResult<std::string> next_job_id();

  // Reads the job's record, lets `change` check and alter it, and writes it
  // back, all in one write transaction, so a change made by another caller
  // in between cannot be overwritten. `change` returns an error to refuse
  // (nothing is written) or whether to write the changed record.
  using Change = std::function<JobResult<bool>(AnalyticsJob&)>;
  JobResult<AnalyticsJob> update(std::string_view job_id, const Change& change);

 private:
  friend JobResult<std::shared_ptr<JobStore>> open_job_store(const std::filesystem::path& dir);
  friend JobResult<AnalyticsJob> get_job_record(const JobStore& store, std::string_view job_id);
  friend JobResult<void> put_job_record(JobStore& store, const AnalyticsJob& job);
  JobStore() = default;

  std::filesystem::path dir_;
  ov::kvs::Store db_;
  ov::kvs::Table jobs_;
  int lock_fd_ = -1;  // flock held on jobs.kvs for the life of the store
  std::atomic<std::uint64_t> seq_{0};
};

// Opens (creating the directory with its parents, the file and the four
// tables as needed) the store in `dir` and recovers the job sequence.
JobResult<std::shared_ptr<JobStore>> open_job_store(const std::filesystem::path& dir);

// Opens a store in a fresh private directory "ov-jobs-XXXXXX" (mode 0700,
// random name, never an existing path) under `temp_root`; for servers run
// without a persistence directory.
JobResult<std::shared_ptr<JobStore>> open_private_job_store(const std::filesystem::path& temp_root);

// NotFound when no record has this key; Codec when the value does not decode.
JobResult<AnalyticsJob> get_job_record(const JobStore& store, std::string_view job_id);
// Creates or replaces the record under its job_id in one durable commit.
JobResult<void> put_job_record(JobStore& store, const AnalyticsJob& job);

// Wall-clock milliseconds since 1970-01-01 UTC; 0 before 1970.
std::int64_t now_unix_ms();
// The clock rule on a given reading (nanoseconds since the epoch).
std::int64_t unix_ms_from_nanos(std::int64_t nanos);

// The sequence number a key of `analytics_jobs` holds: the hex number after
// "job-" (an optional '+', then digits of either case, below 2^64), or none.
std::optional<std::uint64_t> job_sequence_of_key(std::string_view key);

}  // namespace ov::jobs
