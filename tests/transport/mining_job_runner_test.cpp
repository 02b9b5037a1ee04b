// The mining job runner on a job store of its own: a job runs to Succeeded
// and leaves its claim; a cancel requested before the kernel ends it
// Cancelled, keeping the checkpoint a resume restarts from.
#include <gtest/gtest.h>

#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/jobs/ids.hpp"
#include "ov/jobs/record.hpp"
#include "ov/jobs/transitions.hpp"
#include "ov/util/testing/temp_dir.hpp"
#include "server/handlers/jobs/runner.hpp"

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
