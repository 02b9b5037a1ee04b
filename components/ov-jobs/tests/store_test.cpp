#include "ov/jobs/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ov/jobs/ids.hpp"
#include "test_support.hpp"

namespace ov::jobs {
namespace {

using testing::job_in;
using testing::TempDir;
namespace fs = std::filesystem;

std::shared_ptr<JobStore> open_ok(const fs::path& dir) {
  auto s = open_job_store(dir);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  return s.ok() ? *s : nullptr;
}

// Writes raw rows into analytics_jobs of the jobs.kvs in `dir`.
void seed(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& rows) {
  auto db = ov::kvs::Store::open((dir / "jobs.kvs").string(), {{{"analytics_jobs", true}}});
  ASSERT_TRUE(db.ok()) << db.message();
  ASSERT_TRUE(db->update([&](ov::kvs::WriteTxn& w) -> ov::Status {
                   OV_ASSIGN_OR_RETURN(auto t, w.open_table("analytics_jobs"));
                   for (auto& [k, v] : rows) OV_TRY(w.put(t, k, v));
                   return {};
                 }).ok());
}

TEST(JobStore, OpenCreatesTheDirectoryTheFileAndTheTables) {
  TempDir tmp;
  fs::path dir = tmp.path / "a" / "b";
  {
    auto store = open_ok(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->job_sequence(), 0u);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "jobs.kvs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto db = ov::kvs::Store::open((dir / "jobs.kvs").string());
  ASSERT_TRUE(db.ok());
  for (const char* t : {"analytics_jobs", "analytics_job_committed_results", "job_intents", "job_idempotency_ledger"}) {
    auto found = db->find_table(t);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->has_value()) << t;
  }
}

TEST(JobStore, OpenOnAFileWhereTheDirectoryShouldBeFails) {
  TempDir tmp;
  fs::path file = tmp.path / "f";
  { std::ofstream(file) << "x"; }
  auto s = open_job_store(file / "sub");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, JobStoreError::Kind::Kvs);
  EXPECT_EQ(s.error().display().rfind("jobs kvs error: create persist dir: ", 0), 0u) << s.error().display();
}

TEST(JobStore, SequenceOfKey) {
  struct Case {
    const char* key;
    std::optional<std::uint64_t> n;
  } cases[] = {
      {"job-3", 3},       {"job-1a", 26},    {"job-1A", 26},   {"job-+1f", 31},
      {"job-0000000000000100", 256},        {"job-ffffffffffffffff", UINT64_MAX},
      {"job-", {}},       {"job-+", {}},     {"job-xyz", {}},  {"other", {}},
      {"job-10000000000000000", {}},        {"job--1", {}},   {"job- 1", {}}, {"Job-1", {}},
  };
  for (auto& c : cases) EXPECT_EQ(job_sequence_of_key(c.key), c.n) << c.key;
}

TEST(JobStore, RecoversTheSequenceFromStoredKeys) {
  TempDir tmp;
  seed(tmp.path, {{"job-3", "x"}, {"job-1a", "x"}, {"job-", "x"}, {"job-+", "x"}, {"job-xyz", "x"},
                  {"other", "x"}, {"job-10000000000000000", "x"}});
  auto store = open_ok(tmp.path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->job_sequence(), 26u);
  auto id = store->next_job_id();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "job-000000000000001b");
}

TEST(JobStore, TheSequenceNeverWraps) {
  TempDir tmp;
  seed(tmp.path, {{"job-fffffffffffffffe", "x"}});
  auto store = open_ok(tmp.path);
  ASSERT_TRUE(store);
  auto last = store->next_job_id();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "job-ffffffffffffffff");
  for (int i = 0; i < 2; ++i) {
    auto none = store->next_job_id();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "jobs kvs error: job sequence exhausted");
  }
}

TEST(JobStore, TheFileIsHeldExclusively) {
  TempDir tmp;
  auto first = open_ok(tmp.path);
  ASSERT_TRUE(first);
  auto again = open_job_store(tmp.path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, JobStoreError::Kind::Kvs);
  EXPECT_EQ(again.error().display().rfind("jobs kvs error: ", 0), 0u);

  // Another process is refused as well.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = open_job_store(tmp.path);
    ::_exit(!s.ok() && s.error().display().rfind("jobs kvs error: ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Dropping the store releases the file.
  first.reset();
  EXPECT_TRUE(open_ok(tmp.path));
}

TEST(JobStore, ReadAndWriteRecords) {
  TempDir tmp;
  auto store = open_ok(tmp.path);
  ASSERT_TRUE(store);
  auto missing = get_job_record(*store, "job-0000000000000001");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), JobStoreError::not_found("job-0000000000000001"));
  EXPECT_EQ(missing.error().display(), "job not found: job-0000000000000001");

  AnalyticsJob a = job_in("job-1", JobState::make_Submitted());
  AnalyticsJob b = a;
  b.cancel_requested = true;
  ASSERT_TRUE(put_job_record(*store, a).ok());
  ASSERT_TRUE(put_job_record(*store, b).ok());
  auto got = get_job_record(*store, "job-1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, b);
  EXPECT_FALSE(get_job_record(*store, "job-2").ok());

  store.reset();
  seed(tmp.path, {{"job-bad", "\xc1"}});
  store = open_ok(tmp.path);
  ASSERT_TRUE(store);
  auto bad = get_job_record(*store, "job-bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "jobs codec error: wrong msgpack marker Reserved");
  EXPECT_TRUE(get_job_record(*store, "job-1").ok());
}

TEST(JobStore, PrivateStoreDirectories) {
  TempDir tmp;
  auto a = open_private_job_store(tmp.path);
  auto b = open_private_job_store(tmp.path);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->dir(), (*b)->dir());
  EXPECT_EQ((*a)->dir().filename().string().rfind("ov-jobs-", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat((*a)->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(open_private_job_store(tmp.path / "missing").ok());
}

TEST(JobStore, Clock) {
  EXPECT_EQ(unix_ms_from_nanos(-1), 0);
  EXPECT_EQ(unix_ms_from_nanos(-1'000'000'000'000), 0);
  EXPECT_EQ(unix_ms_from_nanos(1'999'999'900), 1999);
  EXPECT_GT(now_unix_ms(), 1'700'000'000'000);
}

TEST(JobStore, ErrorTexts) {
  struct Case {
    JobStoreError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {JobStoreError::kvs("disk full"), "jobs kvs error: disk full", "Kvs(\"disk full\")"},
      {JobStoreError::codec("missing field `state`"), "jobs codec error: missing field `state`",
       "Codec(\"missing field `state`\")"},
      {JobStoreError::not_found("job-9"), "job not found: job-9", "NotFound(\"job-9\")"},
      {JobStoreError::invalid_transition("job-7", "succeeded", "cannot cancel a job already in a terminal state"),
       "invalid transition on job job-7 in state succeeded: cannot cancel a job already in a terminal state",
       "InvalidTransition { job_id: \"job-7\", state: \"succeeded\", reason: \"cannot cancel a job already in a "
       "terminal state\" }"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(fmt_job_store_error(c.e), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace ov::jobs
