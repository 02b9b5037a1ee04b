#include "ov/jobs/claim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "ov/codec/engine.hpp"
#include "ov/jobs/ids.hpp"
#include "ov/util/hex.hpp"
#include "test_support.hpp"

namespace ov::jobs {
namespace {

using ov::core::DoxalGraph;
using testing::job_in;

constexpr double kInf = std::numeric_limits<double>::infinity();

AnalyticsJob succeeded_job(std::string id = "job-1", std::uint64_t version = 3) {
  AnalyticsJob j = job_in(std::move(id), JobState::make_Submitted());
  j.input_snapshot.version = version;
  j.state = JobState::make_Succeeded({compute_result_ref(j.input_snapshot, j.algo), {1.0, "done", std::nullopt, 9}});
  return j;
}
std::string ref_of(const AnalyticsJob& j) { return j.state.if_Succeeded()->result_ref; }

template <class T>
T props(const DoxalGraph& g, const std::string& id) {
  auto bytes = g.get_node_properties(id);
  EXPECT_TRUE(bytes.has_value()) << id;
  auto v = ov::codec::from_msgpack<T>(bytes ? ov::codec::ByteView(*bytes) : ov::codec::ByteView());
  EXPECT_TRUE(v.ok()) << id << ": " << (v.ok() ? "" : v.message());
  return v.ok() ? *v : T{};
}
std::string relationship(const DoxalGraph& g, const std::string& from, const std::string& to) {
  auto edges = g.get_edge_properties(from, to);
  if (edges.size() != 1) return "edges: " + std::to_string(edges.size());
  EXPECT_EQ(edges[0][0], 0x81);
  auto v = ov::codec::from_msgpack<RelationshipProps>(edges[0]);
  return v.ok() ? v->relationship_type : v.message();
}

TEST(ResultClaim, FirstCommitWritesTheRecordsAndTheSecondNothing) {
  auto g = DoxalGraph::create();
  AnalyticsJob job = succeeded_job();
  std::string ref = ref_of(job);
  auto first = commit_result_claim(*g, job, 0.75, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.message();
  std::string claim = "jobclaim:" + ref, evidence = "jobevidence:" + ref + ":job-1", activity = "jobactivity:" + ref;
  EXPECT_EQ(*first, (ClaimOutcome{ClaimOutcome::Kind::Created, claim}));

  auto raw = g->get_node_properties(claim);
  ASSERT_TRUE(raw.has_value());
  std::string claim_bytes(raw->begin(), raw->end());
  EXPECT_EQ(ov::util::to_hex(claim_bytes.substr(0, 9)), "de0010a561626f7574");  // map16 of 16, "about"
  EXPECT_EQ(claim_bytes.find("\xb0validation_state"), claim_bytes.size() - 17 - 12);
  EXPECT_EQ((*g->get_node_properties(evidence))[0], 0x8a);
  EXPECT_EQ((*g->get_node_properties(activity))[0], 0x89);

  ClaimProps c = props<ClaimProps>(*g, claim);
  EXPECT_EQ(c.about, ref);
  EXPECT_EQ(c.result_ref, ref);
  EXPECT_EQ(c.algo_family, "f");
  EXPECT_EQ(c.family, "f");
  EXPECT_EQ(c.algo_algorithm, "x");
  EXPECT_EQ(c.algo_params_digest, "d");
  EXPECT_EQ(c.input_snapshot_graph, "g");
  EXPECT_EQ(c.input_snapshot_version, 3u);
  EXPECT_EQ(c.invalidation_deps, (std::vector<std::string>{"snapshot:g@3", evidence}));
  EXPECT_EQ(c.job_id, "job-1");
  EXPECT_EQ(c.type, "Claim");
  EXPECT_EQ(c.validation_state, "unvalidated");
  EXPECT_EQ(c.confidence, 0.75);
  EXPECT_FALSE(c.calibration.has_value());

  EvidenceProps e = props<EvidenceProps>(*g, evidence);
  EXPECT_EQ(e.provenance, "job:job-1");
  EXPECT_EQ(e.tenant, "t");
  EXPECT_EQ(e.actor, "a");
  EXPECT_EQ(e.purpose, "p");
  EXPECT_EQ(e.type, "Evidence");
  EXPECT_EQ(e.confidence, 0.75);
  ActivityProps a = props<ActivityProps>(*g, activity);
  EXPECT_EQ(a.type, "Activity");
  EXPECT_EQ(a.job_id, "job-1");
  EXPECT_EQ(a.algo_env_version, "e");

  EXPECT_EQ(relationship(*g, evidence, claim), "SUPPORTS");
  EXPECT_EQ(relationship(*g, claim, activity), "GENERATED_BY");

  auto ledger = g->get_ledger();
  auto again = commit_result_claim(*g, job, 0.1, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (ClaimOutcome{ClaimOutcome::Kind::AlreadyExists, claim}));
  EXPECT_EQ(g->get_ledger(), ledger);

  // Another job with the same result: the claim exists, no evidence of its own.
  auto other = commit_result_claim(*g, succeeded_job("job-2"), 0.5, std::nullopt);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->kind, ClaimOutcome::Kind::AlreadyExists);
  EXPECT_FALSE(g->has_node("jobevidence:" + ref + ":job-2"));
}

TEST(ResultClaim, OnlySucceededJobs) {
  struct Case {
    JobState state;
    const char* name;
  } cases[] = {
      {JobState::make_Submitted(), "submitted"},
      {JobState::make_Running({{0, "", std::nullopt, 0}}), "running"},
      {JobState::make_Failed({"x", std::nullopt}), "failed"},
      {JobState::make_Cancelled({std::nullopt}), "cancelled"},
  };
  for (auto& c : cases) {
    auto g = DoxalGraph::create();
    auto got = commit_result_claim(*g, job_in("job-1", c.state), 1.0, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), std::string("commit_result_claim requires a Succeeded job, got ") + c.name);
    EXPECT_EQ(g->node_count(), 0u);
  }
}

TEST(ResultClaim, ConfidenceAndCalibration) {
  struct Case {
    const char* name;
    double confidence;
    std::optional<double> stored;
    std::optional<ClaimCalibration> calibration;
    std::optional<ClaimCalibrationProps> stored_calibration;
  } cases[] = {
      {"above one", 1.7, 1.0, std::nullopt, std::nullopt},
      {"below zero", -0.2, 0.0, std::nullopt, std::nullopt},
      {"positive infinity", kInf, 1.0, std::nullopt, std::nullopt},
      {"negative infinity", -kInf, 0.0, std::nullopt, std::nullopt},
      {"NaN", std::nan(""), std::nullopt, std::nullopt, std::nullopt},
      {"calibration", 0.5, 0.5, ClaimCalibration{0.2, 0.9, 0.95, 4},
       ClaimCalibrationProps{4, {0.2, 0.9}, 0.95}},
      {"calibration with infinite low and NaN level, unclamped", 0.5, 0.5, ClaimCalibration{-kInf, 3.5, std::nan(""), 0},
       ClaimCalibrationProps{0, {std::nullopt, 3.5}, std::nullopt}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = DoxalGraph::create();
    AnalyticsJob job = succeeded_job();
    ASSERT_TRUE(commit_result_claim(*g, job, c.confidence, c.calibration).ok());
    std::string ref = ref_of(job);
    ClaimProps claim = props<ClaimProps>(*g, "jobclaim:" + ref);
    EXPECT_EQ(claim.confidence, c.stored);
    EXPECT_EQ(props<EvidenceProps>(*g, "jobevidence:" + ref + ":job-1").confidence, c.stored);
    EXPECT_EQ(claim.calibration, c.stored_calibration);
  }
}

TEST(ResultClaim, VersionZero) {
  auto g = DoxalGraph::create();
  AnalyticsJob job = succeeded_job("job-1", 0);
  ASSERT_TRUE(commit_result_claim(*g, job, 1.0, std::nullopt).ok());
  std::string ref = ref_of(job);
  ClaimProps c = props<ClaimProps>(*g, "jobclaim:" + ref);
  EXPECT_EQ(c.invalidation_deps.at(0), "snapshot:g@0");
  auto raw = *g->get_node_properties("jobclaim:" + ref);
  std::string bytes(raw.begin(), raw.end());
  std::string key = "\xb6input_snapshot_version";
  EXPECT_EQ(bytes.at(bytes.find(key) + key.size()), '\0');
}

TEST(ResultClaim, LeftoverRecordsOfARemovedClaim) {
  auto g = DoxalGraph::create();
  AnalyticsJob first = succeeded_job("job-1");
  std::string ref = ref_of(first);
  std::string claim = "jobclaim:" + ref, activity = "jobactivity:" + ref;
  ASSERT_TRUE(commit_result_claim(*g, first, 0.5, std::nullopt).ok());
  g->remove_node(claim);

  // The evidence of job-2 is new; the activity keeps job-1's properties and
  // gets its GENERATED_BY edge again.
  auto second = commit_result_claim(*g, succeeded_job("job-2"), 0.5, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->kind, ClaimOutcome::Kind::Created);
  EXPECT_EQ(props<ActivityProps>(*g, activity).job_id, "job-1");
  EXPECT_EQ(relationship(*g, claim, activity), "GENERATED_BY");
  EXPECT_EQ(relationship(*g, "jobevidence:" + ref + ":job-2", claim), "SUPPORTS");

  // A leftover evidence node is rewritten.
  g->remove_node(claim);
  ASSERT_TRUE(commit_result_claim(*g, first, 0.25, std::nullopt).ok());
  EXPECT_EQ(props<EvidenceProps>(*g, "jobevidence:" + ref + ":job-1").confidence, 0.25);
  EXPECT_EQ(g->get_edge_properties(claim, activity).size(), 1u);
}

TEST(ResultClaim, ConcurrentCommitsOfOneResultWriteOnce) {
  for (int round = 0; round < 20; ++round) {
    auto g = DoxalGraph::create();
    std::atomic<int> created{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        auto r = commit_result_claim(*g, succeeded_job("job-" + std::to_string(t)), 1.0, std::nullopt);
        if (r.ok() && r->kind == ClaimOutcome::Kind::Created) created.fetch_add(1);
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(g->node_count(), 3u);
    EXPECT_EQ(g->edge_count(), 2u);
  }
}

}  // namespace
}  // namespace ov::jobs
