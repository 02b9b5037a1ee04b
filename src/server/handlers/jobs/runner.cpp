#include "server/handlers/jobs/runner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/doxal/invalidation.hpp"
#include "ov/jobs/claim.hpp"
#include "ov/jobs/ids.hpp"
#include "ov/jobs/transitions.hpp"

namespace ov::server::jobs {

namespace {

namespace oj = ov::jobs;

// Never destroyed: a job still running at exit must not find its pool gone.
boost::asio::thread_pool& job_pool() {
  static boost::asio::thread_pool* pool =
      new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u));
  return *pool;
}

// True when the client asked to cancel; the job is then marked Cancelled
// (a refused mark still counts: the job is no longer ours to finish).
bool cancel_if_requested(oj::JobStore& store, const std::string& job_id) {
  auto job = oj::get_job_record(store, job_id);
  if (!job.ok() || !job->cancel_requested) return false;
  (void)oj::mark_cancelled(store, job_id);
  return true;
}

ov::Result<std::vector<ov::compute::AssociationRule>> mine(const MiningJob& job) {
  const auto* k = job.kind.if_MineAssociate();
  try {
    return ov::compute::mine_association_rules(k->transactions, k->min_support, k->min_confidence, job.algorithm);
  } catch (const std::exception& e) {
    return ov::Error(std::string("mining task panicked: ") + e.what());
  }
}

}  // namespace

void spawn_mining_job(MiningJob job) {
  boost::asio::post(job_pool(), [job = std::move(job)] { run_mining_job(job); });
}

void run_mining_job(const MiningJob& job) {
  auto& store = *job.store;
  if (!oj::start_running(store, job.job_id).ok()) return;
  // The job kind, from which a resume restarts the job.
  const auto blob = ov::codec::to_msgpack(job.kind, true);
  if (!oj::checkpoint(store, job.job_id, 0.1, "mining", std::vector<std::uint8_t>(blob.begin(), blob.end())).ok())
    return;
  if (cancel_if_requested(store, job.job_id)) return;

  auto rules = mine(job);
  if (!rules.ok()) {
    (void)oj::fail(store, job.job_id, rules.message());
    return;
  }
  (void)oj::checkpoint(store, job.job_id, 0.9, "computed", std::nullopt);
  if (cancel_if_requested(store, job.job_id)) return;

  auto record = oj::get_job_record(store, job.job_id);
  if (!record.ok()) return;
  const auto result_ref = oj::compute_result_ref(record->input_snapshot, record->algo);
  auto done = oj::succeed(store, job.job_id, result_ref);
  if (!done.ok()) {
    (void)oj::fail(store, job.job_id, oj::fmt_job_store_error(done.error()));
    return;
  }

  // Score: the mean of support x confidence; its range is the calibration.
  double score = 0.0;
  std::optional<oj::ClaimCalibration> calibration;
  if (!rules->empty()) {
    double sum = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& r : *rules) {
      const double s = r.support * r.confidence;
      sum += s;
      if (s < lo) lo = s;
      if (s > hi) hi = s;
    }
    score = sum / static_cast<double>(rules->size());
    calibration = oj::ClaimCalibration{lo, hi, 0.95, rules->size()};
  }
  auto claim = oj::commit_result_claim(*job.graph, done.value(), score, calibration);
  if (claim.ok())
    (void)ov::doxal::truth_maintenance().register_node_provenance(job.graph_name, *job.graph, claim->claim_id);
}

ov::Result<ov::codec::Json> job_to_json(const oj::AnalyticsJob& job) { return ov::codec::json_of(job); }

}  // namespace ov::server::jobs
