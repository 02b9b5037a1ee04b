#include "ov/jobs/transitions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace ov::jobs {
namespace {

using testing::job_in;
using testing::TempDir;

constexpr std::int64_t kNow = -1;  // an expected time taken from the clock during the call

Checkpoint cp(double progress, std::string stage, std::optional<std::vector<std::uint8_t>> blob = std::nullopt,
              std::int64_t at = 5) {
  return Checkpoint{progress, std::move(stage), std::move(blob), at};
}
JobState running(Checkpoint c = cp(0.25, "mining")) { return JobState::make_Running({std::move(c)}); }
JobState failed(std::optional<Checkpoint> c = cp(0.5, "mining")) { return JobState::make_Failed({"boom", std::move(c)}); }
JobState succeeded(std::string ref = "result:r") { return JobState::make_Succeeded({std::move(ref), cp(1.0, "done")}); }
JobState cancelled() { return JobState::make_Cancelled({std::nullopt}); }

AnalyticsJob with(JobState s, std::function<void(AnalyticsJob&)> f = {}) {
  AnalyticsJob j = job_in("job-7", std::move(s));
  if (f) f(j);
  return j;
}

// The checkpoint a state holds, if any.
Checkpoint* checkpoint_of(JobState& s) {
  if (auto* r = s.if_Running()) return &r->checkpoint;
  if (auto* r = s.if_Succeeded()) return &r->checkpoint;
  if (auto* r = s.if_Failed()) return r->checkpoint ? &*r->checkpoint : nullptr;
  if (auto* r = s.if_Cancelled()) return r->checkpoint ? &*r->checkpoint : nullptr;
  return nullptr;
}

using Op = std::function<JobResult<AnalyticsJob>(JobStore&, std::string_view)>;

struct Case {
  std::string name;
  AnalyticsJob start;
  Op op;
  std::function<void(AnalyticsJob&)> want = {};  // the start record changed as expected
  std::string error = {};                   // or the refusal's display text
  bool writes = true;
};

std::string refused(std::string_view state, std::string_view reason) {
  return "invalid transition on job job-7 in state " + std::string(state) + ": " + std::string(reason);
}

class JobTransitions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_job_store(tmp_.path);
    ASSERT_TRUE(s.ok());
    store_ = *s;
  }
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(put_job_record(*store_, c.start).ok());
      std::int64_t t0 = now_unix_ms();
      auto got = c.op(*store_, "job-7");
      auto stored = get_job_record(*store_, "job-7");
      ASSERT_TRUE(stored.ok());
      if (!c.error.empty()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, JobStoreError::Kind::InvalidTransition);
        EXPECT_EQ(got.error().display(), c.error);
        EXPECT_EQ(*stored, c.start);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().display();
      AnalyticsJob want = c.start;
      if (c.want) c.want(want);
      if (c.writes) {
        EXPECT_GE(got->updated_at_ms, t0);
        want.updated_at_ms = got->updated_at_ms;
      }
      Checkpoint* wc = checkpoint_of(want.state);
      Checkpoint* gc = checkpoint_of(got->state);
      if (wc && gc && wc->updated_at_ms == kNow) {
        EXPECT_GE(gc->updated_at_ms, t0);
        wc->updated_at_ms = gc->updated_at_ms;
      }
      EXPECT_EQ(*got, want);
      EXPECT_EQ(*stored, *got);
    }
  }
  TempDir tmp_;
  std::shared_ptr<JobStore> store_;
};

TEST_F(JobTransitions, StoreOperations) {
  Op start = start_running, cancel = request_cancel, mark = mark_cancelled, res = resume;
  const char* start_refused = "start_running requires Submitted (or already Running)";
  const char* terminal = "cannot cancel a job already in a terminal state";
  const char* resume_refused = "resume requires Failed (with retries remaining) or an orphaned Running job";
  run({
      {"start a submitted job", with(JobState::make_Submitted()), start,
       [](AnalyticsJob& j) { j.state = running(cp(0.0, "started", std::nullopt, kNow)); }},
      {"start a running job keeps its checkpoint", with(running()), start, {}},
      {"start a cancelled job", with(cancelled()), start, {}, refused("cancelled", start_refused)},
      {"start a failed job", with(failed()), start, {}, refused("failed", start_refused)},
      {"start a succeeded job", with(succeeded()), start, {}, refused("succeeded", start_refused)},

      {"cancel a submitted job", with(JobState::make_Submitted()), cancel,
       [](AnalyticsJob& j) {
         j.state = cancelled();
         j.cancel_requested = true;
       }},
      {"cancel a running job", with(running()), cancel, [](AnalyticsJob& j) { j.cancel_requested = true; }},
      {"cancel a succeeded job", with(succeeded()), cancel, {}, refused("succeeded", terminal)},
      {"cancel a failed job", with(failed()), cancel, {}, refused("failed", terminal)},
      {"cancel a cancelled job", with(cancelled()), cancel, {}, refused("cancelled", terminal)},

      {"mark a running job whose cancel was requested",
       with(running(cp(0.4, "scan", std::vector<std::uint8_t>{9})), [](AnalyticsJob& j) { j.cancel_requested = true; }),
       mark, [](AnalyticsJob& j) { j.state = JobState::make_Cancelled({cp(0.4, "scan", std::vector<std::uint8_t>{9})}); }},
      {"mark a running job without a request", with(running()), mark, {},
       refused("running", "mark_cancelled requires a prior request_cancel")},
      {"mark a submitted job", with(JobState::make_Submitted(), [](AnalyticsJob& j) { j.cancel_requested = true; }), mark,
       {}, refused("submitted", "mark_cancelled requires Running")},

      {"resume a failed job with retries left",
       with(failed(), [](AnalyticsJob& j) {
         j.retry = {3, 10, 1};
         j.cancel_requested = true;
       }),
       res,
       [](AnalyticsJob& j) {
         j.state = running(cp(0.5, "mining"));
         j.cancel_requested = false;
       }},
      {"resume with max_attempts 0 counts it as 1", with(failed(), [](AnalyticsJob& j) { j.retry = {0, 0, 0}; }), res,
       [](AnalyticsJob& j) { j.state = running(cp(0.5, "mining")); }},
      {"resume a failed job without a checkpoint", with(failed(std::nullopt)), res,
       [](AnalyticsJob& j) { j.state = running(cp(0.0, "", std::nullopt, 0)); }},
      {"resume without retries", with(failed(), [](AnalyticsJob& j) { j.retry = {1, 0, 1}; }), res, {},
       refused("failed", "no retries remaining (retry.attempts_made >= max_attempts)")},
      {"resume an orphaned running job", with(running()), res, {}},
      {"resume a submitted job", with(JobState::make_Submitted()), res, {}, refused("submitted", resume_refused)},
      {"resume a succeeded job", with(succeeded()), res, {}, refused("succeeded", resume_refused)},
      {"resume a cancelled job", with(cancelled()), res, {}, refused("cancelled", resume_refused)},
  });
}

TEST_F(JobTransitions, RunnerOperations) {
  auto check = [](double p, std::optional<std::vector<std::uint8_t>> blob = std::nullopt) -> Op {
    return [=](JobStore& s, std::string_view id) { return checkpoint(s, id, p, "computed", blob); };
  };
  Op fail_op = [](JobStore& s, std::string_view id) { return fail(s, id, "out of memory"); };
  auto succeed_op = [](std::string ref) -> Op {
    return [=](JobStore& s, std::string_view id) { return succeed(s, id, ref); };
  };
  const char* succeed_refused = "succeed requires Running (or a matching already-Succeeded no-op)";
  run({
      {"checkpoint", with(running()), check(0.5, std::vector<std::uint8_t>{1, 2}),
       [](AnalyticsJob& j) { j.state = running(cp(0.5, "computed", std::vector<std::uint8_t>{1, 2}, kNow)); }},
      {"checkpoint clamps above 1", with(running()), check(1.7),
       [](AnalyticsJob& j) { j.state = running(cp(1.0, "computed", std::nullopt, kNow)); }},
      {"checkpoint clamps below 0", with(running()), check(-0.2),
       [](AnalyticsJob& j) { j.state = running(cp(0.0, "computed", std::nullopt, kNow)); }},
      {"checkpoint keeps NaN", with(running()), check(std::nan("")),
       [](AnalyticsJob& j) { j.state = running(cp(std::nan(""), "computed", std::nullopt, kNow)); }},
      {"checkpoint a cancelled job", with(cancelled()), check(0.5), {}, refused("cancelled", "checkpoint requires Running")},

      {"fail keeps the checkpoint and counts the attempt",
       with(running(cp(0.3, "scan", std::vector<std::uint8_t>{7})), [](AnalyticsJob& j) { j.retry.attempts_made = 2; }),
       fail_op,
       [](AnalyticsJob& j) {
         j.state = JobState::make_Failed({"out of memory", cp(0.3, "scan", std::vector<std::uint8_t>{7})});
         j.retry.attempts_made = 3;
       }},
      {"fail a submitted job", with(JobState::make_Submitted()), fail_op, {}, refused("submitted", "fail requires Running")},

      {"succeed keeps stage and blob", with(running(cp(0.8, "computed", std::vector<std::uint8_t>{4}))),
       succeed_op("result:r"),
       [](AnalyticsJob& j) {
         j.state = JobState::make_Succeeded({"result:r", cp(1.0, "computed", std::vector<std::uint8_t>{4}, kNow)});
       }},
      {"succeed again with the same reference writes nothing", with(succeeded("result:r")), succeed_op("result:r"), {}, "",
       false},
      {"succeed again with another reference", with(succeeded("result:r")), succeed_op("result:s"), {},
       refused("succeeded", succeed_refused)},
      {"succeed a failed job", with(failed()), succeed_op("result:r"), {}, refused("failed", succeed_refused)},
  });
}

TEST_F(JobTransitions, MissingJobs) {
  std::vector<Op> ops = {start_running, request_cancel, mark_cancelled, resume,
                         [](JobStore& s, std::string_view id) { return checkpoint(s, id, 0, "", std::nullopt); },
                         [](JobStore& s, std::string_view id) { return fail(s, id, "x"); },
                         [](JobStore& s, std::string_view id) { return succeed(s, id, "r"); }};
  for (auto& op : ops) {
    auto got = op(*store_, "job-00000000000000aa");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), JobStoreError::not_found("job-00000000000000aa"));
  }
}

TEST_F(JobTransitions, SubmitAndRunAJob) {
  JobSubmission sub;
  sub.policy = {"acme", "ana", "audit", 5, 1000, std::nullopt};
  sub.input_snapshot = {"g", 9};
  sub.algo = {"mining", "apriori", "d", "1", "e"};
  sub.backoff_ms = 250;
  sub.max_attempts = 0;
  auto a = submit_job(*store_, sub);
  auto b = submit_job(*store_, sub);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->job_id, "job-0000000000000001");
  EXPECT_EQ(b->job_id, "job-0000000000000002");
  EXPECT_EQ(a->retry.max_attempts, 1u);
  EXPECT_EQ(a->retry.backoff_ms, 250u);
  EXPECT_EQ(a->retry.attempts_made, 0u);
  EXPECT_EQ(a->state.index(), JobState::kSubmitted);
  EXPECT_FALSE(a->cancel_requested);
  EXPECT_EQ(a->created_at_ms, a->updated_at_ms);
  auto stored = get_job_record(*store_, a->job_id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, *a);

  // A job with three attempts: fail, resume, fail, resume, fail, then no more.
  sub.max_attempts = 3;
  auto c = submit_job(*store_, sub);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(start_running(*store_, c->job_id).ok());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(fail(*store_, c->job_id, "boom").ok());
    auto r = resume(*store_, c->job_id);
    if (attempt < 3) {
      ASSERT_TRUE(r.ok()) << attempt;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().reason, "no retries remaining (retry.attempts_made >= max_attempts)");
    }
  }

  // Reopening continues the sequence after the largest stored id.
  store_.reset();
  auto reopened = open_job_store(tmp_.path);
  ASSERT_TRUE(reopened.ok());
  auto d = submit_job(**reopened, sub);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->job_id, "job-0000000000000004");
}

// A client's cancel request made while the runner checkpoints must survive:
// each transition reads and writes in one transaction.
TEST_F(JobTransitions, CancelRequestsSurviveConcurrentCheckpoints) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::string id = "job-r" + std::to_string(round);
    AnalyticsJob j = job_in(id, running());
    ASSERT_TRUE(put_job_record(*store_, j).ok());
    std::atomic<bool> stop{false};
    std::atomic<int> checkpoints{0};
    std::thread runner([&] {
      while (!stop.load()) {
        auto r = checkpoint(*store_, id, 0.5, "work", std::nullopt);
        if (!r.ok()) {
          ADD_FAILURE() << r.error().display();
          return;
        }
        checkpoints.fetch_add(1);
      }
    });
    // The cancels start once the runner is writing.
    while (checkpoints.load() == 0) std::this_thread::yield();
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int t = 0; t < 16; ++t)
      clients.emplace_back([&] {
        if (request_cancel(*store_, id).ok()) ok.fetch_add(1);
      });
    for (auto& c : clients) c.join();
    // A checkpoint after every cancel must still see the request.
    int seen = checkpoints.load();
    while (checkpoints.load() < seen + 2) std::this_thread::yield();
    stop.store(true);
    runner.join();
    EXPECT_EQ(ok.load(), 16);
    auto stored = get_job_record(*store_, id);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->cancel_requested) << "round " << round;
    EXPECT_EQ(stored->state.index(), JobState::kRunning);
  }
}

}  // namespace
}  // namespace ov::jobs
