#include "ov/jobs/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "ov/jobs/ids.hpp"
#include "ov/jobs/record.hpp"

namespace ov::jobs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreatedTables[] = {kJobsTable, "analytics_job_committed_results",
                                               "job_intents", "job_idempotency_ledger"};

std::string errno_text(int e) { return std::strerror(e); }

// Creates `path` as an empty file readable by its owner only, unless it
// exists already; the store library would create it world-readable.
void precreate_private(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

JobResult<std::uint64_t> recover_job_sequence(const ov::kvs::Store& db) {
  auto txn = db.begin_read();
  if (!txn) return JobStoreError::kvs(txn.message());
  auto table = txn->find_table(kJobsTable);
  if (!table) return JobStoreError::kvs(table.message());
  if (!*table) return std::uint64_t{0};
  std::uint64_t best = 0;
  auto walked = txn->scan(**table, ov::kvs::Range::with_prefix("job-"),
                          [&](std::string_view key, std::string_view) {
                            if (auto n = job_sequence_of_key(key); n && *n > best) best = *n;
                            return true;
                          });
  if (!walked) return JobStoreError::kvs(walked.message());
  return best;
}

}  // namespace

JobStore::~JobStore() {
  // Close the file before giving up the lock, so the next holder never
  // shares a half-closed environment.
  db_ = ov::kvs::Store();
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }
}

JobResult<std::string> JobStore::next_job_id() {
  std::uint64_t cur = seq_.load();
  do {
    if (cur == UINT64_MAX) return JobStoreError::kvs("job sequence exhausted");
  } while (!seq_.compare_exchange_weak(cur, cur + 1));
  return format_job_id(cur + 1);
}

JobResult<AnalyticsJob> JobStore::update(std::string_view job_id, const Change& change) {
  auto w = db_.begin_write();
  if (!w) return JobStoreError::kvs(w.message());
  auto stored = w->get_view(jobs_, job_id);
  if (!stored) return JobStoreError::kvs(stored.message());
  if (!*stored) return JobStoreError::not_found(std::string(job_id));
  auto job = decode_job_record(**stored);
  if (!job) return job.error();
  auto write = change(*job);
  if (!write) return write.error();
  if (!*write) return std::move(*job);
  job->updated_at_ms = now_unix_ms();
  auto bytes = encode_job_record(*job);
  if (!bytes) return bytes.error();
  std::string_view value(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto s = w->put(jobs_, job->job_id, value); !s) return JobStoreError::kvs(s.message());
  if (auto s = w->commit(ov::kvs::Durability::Immediate); !s) return JobStoreError::kvs(s.message());
  return std::move(*job);
}

JobResult<std::shared_ptr<JobStore>> open_job_store(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return JobStoreError::kvs("create persist dir: " + ec.message());
  fs::path file = dir / kJobsFileName;

  std::shared_ptr<JobStore> store(new JobStore());
  store->dir_ = dir;
  store->lock_fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (store->lock_fd_ < 0)
    return JobStoreError::kvs("open '" + file.string() + "': " + errno_text(errno));
  if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) return JobStoreError::kvs("'" + file.string() + "' is held by another job store");
    return JobStoreError::kvs("lock '" + file.string() + "': " + errno_text(e));
  }
  precreate_private(fs::path(file.string() + "-lock"));

  ov::kvs::Options opt;
  for (std::string_view t : kCreatedTables) opt.tables.push_back({std::string(t), true});
  auto db = ov::kvs::Store::open(file.string(), opt);
  if (!db) return JobStoreError::kvs(db.message());
  store->db_ = std::move(*db);
  auto table = store->db_.table(kJobsTable);
  if (!table) return JobStoreError::kvs(table.message());
  store->jobs_ = *table;

  auto seq = recover_job_sequence(store->db_);
  if (!seq) return seq.error();
  store->seq_.store(*seq);
  return store;
}

JobResult<std::shared_ptr<JobStore>> open_private_job_store(const fs::path& temp_root) {
  std::string pattern = (temp_root / "ov-jobs-XXXXXX").string();
  // mkdtemp picks a fresh random name, refuses to reuse anything that
  // exists (a planted directory or symlink included) and creates it 0700.
  if (::mkdtemp(pattern.data()) == nullptr)
    return JobStoreError::kvs("create persist dir: " + errno_text(errno));
  return open_job_store(pattern);
}

JobResult<AnalyticsJob> get_job_record(const JobStore& store, std::string_view job_id) {
  auto txn = store.db_.begin_read();
  if (!txn) return JobStoreError::kvs(txn.message());
  auto stored = txn->get_view(store.jobs_, job_id);
  if (!stored) return JobStoreError::kvs(stored.message());
  if (!*stored) return JobStoreError::not_found(std::string(job_id));
  return decode_job_record(**stored);
}

JobResult<void> put_job_record(JobStore& store, const AnalyticsJob& job) {
  auto bytes = encode_job_record(job);
  if (!bytes) return bytes.error();
  std::string_view value(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto w = store.db_.begin_write();
  if (!w) return JobStoreError::kvs(w.message());
  if (auto s = w->put(store.jobs_, job.job_id, value); !s) return JobStoreError::kvs(s.message());
  if (auto s = w->commit(ov::kvs::Durability::Immediate); !s) return JobStoreError::kvs(s.message());
  return {};
}

std::int64_t unix_ms_from_nanos(std::int64_t nanos) { return nanos < 0 ? 0 : nanos / 1'000'000; }

std::int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return unix_ms_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::optional<std::uint64_t> job_sequence_of_key(std::string_view key) {
  if (key.size() <= 4 || key.substr(0, 4) != "job-") return std::nullopt;
  std::string_view rest = key.substr(4);
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : rest) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | std::uint64_t(d);
  }
  return v;
}

}  // namespace ov::jobs
