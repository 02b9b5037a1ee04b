#include "ov/jobs/claim.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <mutex>

#include "ov/codec/engine.hpp"
#include "ov/jobs/record.hpp"

namespace ov::jobs {

namespace {

// Commit locks, striped by graph: a claim's existence checks and the writes
// that follow them must not interleave with another commit of the same
// graph.
std::mutex& commit_lock(const ov::core::DoxalGraph& graph) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<const void*>()(&graph) % stripes.size()];
}

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

template <class T>
ov::Result<ov::codec::Bytes> encode_props(const T& props) {
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::type_of<T>(), &props);
  if (!w.ok()) return ov::Error("encode claim properties: " + w.status().message());
  return w.take();
}

ov::Status add_relationship_edge(ov::core::DoxalGraph& graph, const std::string& source,
                                 const std::string& target, std::string relationship) {
  OV_ASSIGN_OR_RETURN(ov::codec::Bytes props, encode_props(RelationshipProps{std::move(relationship)}));
  return graph.add_edge(source, target, std::move(props));
}

}  // namespace

ov::Status add_generated_by_edge(ov::core::DoxalGraph& graph, const std::string& claim_id,
                                 const std::string& activity_id) {
  return add_relationship_edge(graph, claim_id, activity_id, "GENERATED_BY");
}

ov::Result<ClaimOutcome> commit_result_claim(ov::core::DoxalGraph& graph, const AnalyticsJob& job,
                                             double confidence,
                                             const std::optional<ClaimCalibration>& calibration) {
  const auto* done = job.state.if_Succeeded();
  if (!done)
    return ov::Error("commit_result_claim requires a Succeeded job, got " + std::string(state_name(job.state)));
  const std::string& ref = done->result_ref;
  std::string claim_id = "jobclaim:" + ref;

  std::lock_guard commit(commit_lock(graph));
  if (graph.has_node(claim_id)) return ClaimOutcome{ClaimOutcome::Kind::AlreadyExists, claim_id};

  std::string evidence_id = "jobevidence:" + ref + ":" + job.job_id;
  std::string activity_id = "jobactivity:" + ref;
  std::string snapshot_ref = "snapshot:" + job.input_snapshot.graph + "@" + std::to_string(job.input_snapshot.version);
  // NaN fails both comparisons and stays NaN, stored as nil.
  double clamped = confidence < 0.0 ? 0.0 : confidence > 1.0 ? 1.0 : confidence;
  const AlgoVersion& algo = job.algo;

  ClaimProps claim;
  claim.about = ref;
  claim.algo_algorithm = algo.algorithm;
  claim.algo_code_version = algo.code_version;
  claim.algo_env_version = algo.env_version;
  claim.algo_family = algo.family;
  claim.algo_params_digest = algo.params_digest;
  if (calibration) {
    claim.calibration = ClaimCalibrationProps{calibration->evidence_count,
                                              {finite(calibration->low), finite(calibration->high)},
                                              finite(calibration->level)};
  }
  claim.confidence = finite(clamped);
  claim.family = algo.family;
  claim.input_snapshot_graph = job.input_snapshot.graph;
  claim.input_snapshot_version = job.input_snapshot.version;
  claim.invalidation_deps = {snapshot_ref, evidence_id};
  claim.job_id = job.job_id;
  claim.result_ref = ref;
  claim.type = "Claim";
  claim.validation_state = "unvalidated";
  OV_ASSIGN_OR_RETURN(ov::codec::Bytes claim_bytes, encode_props(claim));
  OV_TRY(graph.add_node(claim_id, std::move(claim_bytes)));

  EvidenceProps evidence;
  evidence.about = ref;
  evidence.actor = job.policy.actor;
  evidence.confidence = finite(clamped);
  evidence.family = algo.family;
  evidence.job_id = job.job_id;
  evidence.provenance = "job:" + job.job_id;
  evidence.purpose = job.policy.purpose;
  evidence.tenant = job.policy.tenant;
  evidence.type = "Evidence";
  evidence.validation_state = "unvalidated";
  OV_ASSIGN_OR_RETURN(ov::codec::Bytes evidence_bytes, encode_props(evidence));
  OV_TRY(graph.add_node(evidence_id, std::move(evidence_bytes)));

  if (!graph.has_edge(evidence_id, claim_id)) OV_TRY(add_relationship_edge(graph, evidence_id, claim_id, "SUPPORTS"));

  if (!graph.has_node(activity_id)) {
    ActivityProps activity;
    activity.algo_algorithm = algo.algorithm;
    activity.algo_code_version = algo.code_version;
    activity.algo_env_version = algo.env_version;
    activity.algo_family = algo.family;
    activity.algo_params_digest = algo.params_digest;
    activity.input_snapshot_graph = job.input_snapshot.graph;
    activity.input_snapshot_version = job.input_snapshot.version;
    activity.job_id = job.job_id;
    activity.type = "Activity";
    OV_ASSIGN_OR_RETURN(ov::codec::Bytes activity_bytes, encode_props(activity));
    OV_TRY(graph.add_node(activity_id, std::move(activity_bytes)));
  }

  if (!graph.has_edge(claim_id, activity_id)) OV_TRY(add_generated_by_edge(graph, claim_id, activity_id));
  return ClaimOutcome{ClaimOutcome::Kind::Created, claim_id};
}

}  // namespace ov::jobs
