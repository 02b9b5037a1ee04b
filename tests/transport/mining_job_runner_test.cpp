// The mining job runner on a job store of its own: a job runs to Succeeded
// and leaves its claim; a cancel requested before the kernel ends it
// Cancelled, keeping the checkpoint a resume restarts from; Resume takes up
// an orphaned job from that checkpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/jobs/ids.hpp"
#include "ov/jobs/record.hpp"
#include "ov/jobs/transitions.hpp"
#include "ov/util/testing/temp_dir.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/jobs/analytics_job.hpp"
#include "server/handlers/jobs/runner.hpp"
#include "server/state/server_state.hpp"

namespace oj = ov::jobs;
namespace sj = ov::server::jobs;
namespace m = ov::method;

namespace {

struct Fixture {
  ov::util::testing::TempDir dir{"ov-job-runner"};
  std::shared_ptr<oj::JobStore> store = oj::open_job_store(dir.path).value();
  std::shared_ptr<ov::core::DoxalGraph> graph = ov::core::DoxalGraph::create();

  sj::MiningJob job(std::vector<std::vector<std::string>> transactions) {
    oj::JobSubmission sub;
    sub.input_snapshot = {"g", 0};
    sub.algo = {sj::kAssociationFamily, "apriori", "digest", "0.1.0", sj::kJobEnvVersion};
    auto record = oj::submit_job(*store, sub);
    EXPECT_TRUE(record.ok());
    return {store, graph, "g", record->job_id,
            m::JobKind::make_MineAssociate({.transactions = std::move(transactions), .min_support = 0.5,
                                            .min_confidence = 0.5, .algorithm = "apriori"}),
            ov::compute::AssociationAlgorithm::Apriori};
  }
};

}  // namespace

TEST(MiningJobRunner, JobSucceedsAndCommitsItsClaim) {
  Fixture f;
  for (auto transactions : {std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "b"}, {"a"}},
                            std::vector<std::vector<std::string>>{}}) {
    auto job = f.job(transactions);
    sj::run_mining_job(job);
    auto record = oj::get_job_record(*f.store, job.job_id);
    ASSERT_TRUE(record.ok());
    const auto* done = record->state.if_Succeeded();
    ASSERT_NE(done, nullptr) << oj::state_name(record->state);
    EXPECT_EQ(done->result_ref, oj::compute_result_ref(record->input_snapshot, record->algo));
    EXPECT_EQ(done->checkpoint.progress, 1.0);
    EXPECT_EQ(done->checkpoint.stage, "computed");
    EXPECT_FALSE(done->checkpoint.state_blob);
    EXPECT_TRUE(f.graph->has_node("jobclaim:" + done->result_ref));
  }
}

TEST(MiningJobRunner, ACancelBeforeTheKernelKeepsTheRestartCheckpoint) {
  Fixture f;
  auto job = f.job({{"a", "b"}});
  ASSERT_TRUE(oj::start_running(*f.store, job.job_id).ok());
  ASSERT_TRUE(oj::request_cancel(*f.store, job.job_id).ok());
  sj::run_mining_job(job);
  auto record = oj::get_job_record(*f.store, job.job_id);
  ASSERT_TRUE(record.ok());
  const auto* cancelled = record->state.if_Cancelled();
  ASSERT_NE(cancelled, nullptr) << oj::state_name(record->state);
  ASSERT_TRUE(cancelled->checkpoint && cancelled->checkpoint->state_blob);
  EXPECT_EQ(cancelled->checkpoint->stage, "mining");
  const auto& blob = *cancelled->checkpoint->state_blob;
  auto kind = ov::codec::from_msgpack<m::JobKind>(ov::codec::ByteView(blob.data(), blob.size()));
  ASSERT_TRUE(kind.ok()) << kind.message();
  EXPECT_EQ(kind.value(), job.kind);
  EXPECT_EQ(f.graph->node_count(), 0u);

  // The JSON of the record shows the blob as byte values and the state by name.
  auto j = sj::job_to_json(record.value());
  ASSERT_TRUE(j.ok());
  const auto& state = j->as_object().at("state").as_object().at("Cancelled").as_object();
  EXPECT_EQ(state.at("checkpoint").as_object().at("state_blob").as_array().size(), blob.size());
}

// A job whose runner died after its first checkpoint (a server stopped
// mid-run) is taken up again by Resume, which restarts the runner from the
// job kind kept in that checkpoint; a job never started is cancelled at once.
TEST(MiningJobRunner, ResumeRestartsAnOrphanedJobFromItsCheckpoint) {
  ov::util::testing::TempDir dir("ov-job-resume");
  const auto kind = m::JobKind::make_MineAssociate(
      {.transactions = {{"a", "b"}, {"a", "b"}}, .min_support = 0.5, .min_confidence = 0.5, .algorithm = "FP-Growth"});
  std::string job_id, waiting_id;
  {
    auto store = oj::open_job_store(dir.path).value();
    oj::JobSubmission sub;
    sub.input_snapshot = {"g", 0};
    sub.algo = {sj::kAssociationFamily, "FP-Growth", "digest", "0.1.0", sj::kJobEnvVersion};
    job_id = oj::submit_job(*store, sub)->job_id;
    ASSERT_TRUE(oj::start_running(*store, job_id).ok());
    const auto blob = ov::codec::to_msgpack(kind, true);
    ASSERT_TRUE(oj::checkpoint(*store, job_id, 0.1, "mining", std::vector<std::uint8_t>(blob.begin(), blob.end())).ok());
    waiting_id = oj::submit_job(*store, sub)->job_id;  // never started
  }  // the store closes with its last handle

  ov::server::ServerState state;
  state.registry = ov::server::dispatch::make_graph_registry();
  state.write_gate = std::make_shared<ov::server::WriteGate>();
  state.persist_dir = dir.str();
  auto st = ov::server::make_state_handle(std::move(state));
  ov::server::transport::Request create;
  create.id = 1;
  create.graph = "g";
  create.method = m::Method::make_CreateGraph({.graph_name = "g", .graph_type = m::GraphType::Commons});
  ASSERT_FALSE(ov::server::dispatch::dispatch_request(std::move(create), st).error);

  auto op = [&](m::JobOp o) {
    return ov::server::jobs::handle_analytics_job({.op = std::move(o)}, st, 7, std::nullopt);
  };
  auto resumed = op(m::JobOp::make_Resume({.job_id = job_id}));
  ASSERT_FALSE(resumed.error) << *resumed.error;
  const auto& json = std::get<ov::codec::Json>(*resumed.result);
  EXPECT_EQ(json.as_object().at("state").as_object().count("Running"), 1u);

  // A job still Submitted is cancelled outright.
  auto cancelled = op(m::JobOp::make_Cancel({.job_id = waiting_id}));
  ASSERT_FALSE(cancelled.error) << *cancelled.error;
  const auto& co = std::get<ov::codec::Json>(*cancelled.result).as_object();
  EXPECT_EQ(co.at("state").as_object().count("Cancelled"), 1u);
  EXPECT_TRUE(co.at("cancel_requested").as_bool());

  // The restarted runner finishes the job.
  std::string state_name;
  for (int i = 0; i < 2000 && state_name != "Succeeded"; ++i) {
    auto status = op(m::JobOp::make_Status({.job_id = job_id}));
    ASSERT_FALSE(status.error) << *status.error;
    const auto& s = std::get<ov::codec::Json>(*status.result).as_object().at("state");
    state_name = s.type() == ov::codec::Json::Type::Object ? s.as_object().begin()->first : s.as_string();
    if (state_name != "Succeeded") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state_name, "Succeeded");
}
