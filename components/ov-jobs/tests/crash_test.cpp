// A writer killed at arbitrary moments never leaves a torn or lost record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "ov/jobs/ids.hpp"
#include "ov/jobs/transitions.hpp"
#include "test_support.hpp"

namespace ov::jobs {
namespace {

using testing::job_in;
using testing::TempDir;

constexpr const char* kMain = "job-main";

std::vector<std::uint8_t> step_blob(std::uint64_t n) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(n >> (8 * i));
  return b;
}

// The step a record of the main job holds, checking that its parts agree.
std::uint64_t step_of(const AnalyticsJob& job) {
  const auto* r = job.state.if_Running();
  EXPECT_TRUE(r);
  if (!r) return 0;
  const Checkpoint& c = r->checkpoint;
  std::uint64_t n = std::stoull(c.stage.substr(5));
  EXPECT_EQ(c.stage, "step-" + std::to_string(n));
  EXPECT_EQ(c.state_blob, step_blob(n));
  EXPECT_EQ(c.progress, double(n % 100) / 100.0);
  return n;
}

// Child: submit a job and checkpoint the main job, step after step,
// reporting each step once both are committed. Never returns.
[[noreturn]] void writer(const std::filesystem::path& dir, int report) {
  auto opened = open_job_store(dir);
  if (!opened.ok()) ::_exit(2);
  JobStore& store = **opened;
  auto main = get_job_record(store, kMain);
  if (!main.ok()) {
    AnalyticsJob j = job_in(kMain, JobState::make_Running({{0.0, "step-0", step_blob(0), 0}}));
    if (!put_job_record(store, j).ok()) ::_exit(3);
    main = j;
  }
  std::uint64_t n = std::stoull(main->state.if_Running()->checkpoint.stage.substr(5));
  JobSubmission sub;
  sub.policy = {"t", "a", "p", 0, std::nullopt, std::nullopt};
  sub.input_snapshot = {"g", 1};
  sub.algo = {"f", "x", "d", "c", "e"};
  for (;;) {
    ++n;
    auto job = submit_job(store, sub);
    if (!job.ok()) ::_exit(4);
    if (!checkpoint(store, kMain, double(n % 100) / 100.0, "step-" + std::to_string(n), step_blob(n)).ok()) ::_exit(5);
    std::uint64_t seq = store.job_sequence();
    std::uint64_t msg[2] = {n, seq};
    if (::write(report, msg, sizeof msg) != sizeof msg) ::_exit(6);
  }
}

TEST(JobStoreCrash, KilledWriterLeavesWholeRecords) {
  TempDir tmp;
  std::mt19937 rng{std::random_device{}()};
  std::uint64_t acked_step = 0, acked_seq = 0;
  for (int kill = 0; kill < 8; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      writer(tmp.path, fds[1]);
    }
    ::close(fds[1]);
    int steps = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < steps; ++i) {
      std::uint64_t msg[2];
      ASSERT_EQ(::read(fds[0], msg, sizeof msg), ssize_t(sizeof msg));
      acked_step = msg[0];
      acked_seq = msg[1];
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    // Steps the writer finished before the kill are still in the pipe.
    std::uint64_t msg[2];
    while (::read(fds[0], msg, sizeof msg) == ssize_t(sizeof msg)) {
      acked_step = msg[0];
      acked_seq = msg[1];
    }
    ::close(fds[0]);

    auto store = open_job_store(tmp.path);
    ASSERT_TRUE(store.ok()) << store.error().display();
    auto main = get_job_record(**store, kMain);
    ASSERT_TRUE(main.ok()) << main.error().display();
    std::uint64_t step = step_of(*main);
    // Every acknowledged step is there; at most the one in flight beyond it.
    EXPECT_GE(step, acked_step);
    EXPECT_LE(step, acked_step + 1);
    EXPECT_GE((*store)->job_sequence(), acked_seq);
    for (std::uint64_t i = 1; i <= (*store)->job_sequence(); ++i) {
      auto j = get_job_record(**store, format_job_id(i));
      ASSERT_TRUE(j.ok()) << format_job_id(i) << ": " << j.error().display();
      EXPECT_EQ(j->state.index(), JobState::kSubmitted);
    }
  }
}

}  // namespace
}  // namespace ov::jobs
