#include "server/handlers/jobs/analytics_job.hpp"

#include <filesystem>
#include <mutex>

#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/jobs/ids.hpp"
#include "ov/jobs/transitions.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/jobs/runner.hpp"

namespace ov::server::jobs {

namespace {

namespace oj = ov::jobs;
using transport::Response;
using ov::codec::Json;

// The server's store, opened on first use; a failed open is retried by the
// next request.
ov::Result<std::shared_ptr<oj::JobStore>> job_store(const StateHandle& state) {
  auto [slot, dir] = state->read([](const ServerState& s) { return std::pair(s.analytics_jobs, s.persist_dir); });
  std::lock_guard g(slot->mu);
  if (slot->store) return slot->store;
  // Without a persistence directory: a fresh directory of random name, so
  // that no other local user can have prepared the path.
  auto opened = dir ? oj::open_job_store(*dir) : oj::open_private_job_store(std::filesystem::temp_directory_path());
  if (!opened.ok()) return ov::Error(oj::fmt_job_store_error(opened.error()));
  slot->store = opened.value();
  return slot->store;
}

std::optional<dispatch::ResolvedGraph> resolve_graph(const StateHandle& state, const std::string& name) {
  auto reg = dispatch::registry_of(state);
  if (!reg) return std::nullopt;
  return reg->find(name);
}

Response reply(std::uint64_t id, const oj::AnalyticsJob& job) {
  auto j = job_to_json(job);
  if (!j.ok()) return Response::fail(id, "job serialization failed: " + j.message());
  return Response::ok(id, std::move(j).value());
}

// Starts the job's runner when its graph exists; the algorithm was parsed.
void start(const std::shared_ptr<oj::JobStore>& store, const dispatch::ResolvedGraph& graph, std::string job_id,
           ov::method::JobKind kind, ov::compute::AssociationAlgorithm algorithm) {
  spawn_mining_job({store, graph.graph, graph.name, std::move(job_id), std::move(kind), algorithm});
}

Response submit(const ov::method::SubmitJobSpec& spec, const std::shared_ptr<oj::JobStore>& store,
                const StateHandle& state, std::uint64_t id, const std::optional<std::string>& agent) {
  auto graph = resolve_graph(state, spec.graph);
  if (!graph) return Response::fail(id, "unknown graph '" + spec.graph + "'");
  // The job's claim is written into the graph.
  if (auto st = dispatch::require_graph_access(state, agent, *graph, true); !st.ok())
    return Response::fail(id, st.message());
  const auto version = graph->graph->change_count();
  const auto* kind = spec.kind.if_MineAssociate();
  auto algorithm = ov::compute::association_algorithm_from_job_text(kind->algorithm);
  if (!algorithm.ok()) return Response::fail(id, algorithm.message());

  Json::Object digest_input;
  digest_input["algorithm"] = Json::string(kind->algorithm);
  digest_input["min_confidence"] = Json::number(kind->min_confidence);
  digest_input["min_support"] = Json::number(kind->min_support);

  oj::JobSubmission sub;
  sub.input_snapshot = {spec.graph, version};
  // While identities are known the job belongs to the verified agent, not
  // to whatever actor the client names.
  const bool owned = dispatch::policy_has_identities(state);
  sub.policy = {spec.tenant, owned ? agent.value_or("") : spec.actor, spec.purpose, spec.priority, spec.quota_cpu_ms,
                spec.deadline_unix_ms};
  sub.algo = {kAssociationFamily, kind->algorithm, oj::compute_params_digest(Json::object(std::move(digest_input))),
              dispatch::kServerVersion, kJobEnvVersion};
  sub.max_attempts = spec.max_attempts;
  sub.backoff_ms = spec.backoff_ms;
  auto job = oj::submit_job(*store, sub);
  if (!job.ok()) return Response::fail(id, oj::fmt_job_store_error(job.error()));
  start(store, *graph, job->job_id, spec.kind, algorithm.value());
  return reply(id, job.value());
}

// The record, when the agent may see it and has the access the operation
// needs on the job's graph; another agent's job reads as not found.
ov::Result<oj::AnalyticsJob> visible_job(const std::shared_ptr<oj::JobStore>& store, const std::string& job_id,
                                         const StateHandle& state, const std::optional<std::string>& agent,
                                         bool write) {
  auto job = oj::get_job_record(*store, job_id);
  if (!job.ok()) return ov::Error(oj::fmt_job_store_error(job.error()));
  if (!dispatch::policy_has_identities(state)) return std::move(job).value();
  if (job->policy.actor != agent.value_or("")) return ov::Error("job not found: " + job_id);
  if (auto graph = resolve_graph(state, job->input_snapshot.graph))
    OV_TRY(dispatch::require_graph_access(state, agent, *graph, write));
  return std::move(job).value();
}

Response resume_job(const std::string& job_id, const std::shared_ptr<oj::JobStore>& store, const StateHandle& state,
                    std::uint64_t id) {
  auto job = oj::resume(*store, job_id);
  if (!job.ok()) return Response::fail(id, oj::fmt_job_store_error(job.error()));
  // Restart from the job kind the runner kept in its checkpoint; without a
  // readable one, or without the graph, the job waits for another resume.
  const auto* running = job->state.if_Running();
  if (running && running->checkpoint.state_blob) {
    const auto& blob = *running->checkpoint.state_blob;
    auto kind = ov::codec::from_msgpack<ov::method::JobKind>(ov::codec::ByteView(blob.data(), blob.size()));
    if (kind.ok()) {
      auto algorithm = ov::compute::association_algorithm_from_job_text(kind->if_MineAssociate()->algorithm);
      auto graph = resolve_graph(state, job->input_snapshot.graph);
      if (algorithm.ok() && graph) start(store, *graph, job_id, std::move(kind).value(), algorithm.value());
    }
  }
  return reply(id, job.value());
}

}  // namespace

std::shared_ptr<JobStoreSlot> make_job_store_slot() { return std::make_shared<JobStoreSlot>(); }

Response handle_analytics_job(const ov::method::AnalyticsJobParams& params, const StateHandle& state,
                              std::uint64_t id, const std::optional<std::string>& agent) {
  auto store = job_store(state);
  if (!store.ok()) return Response::fail(id, store.message());
  const auto& op = params.op;
  if (const auto* spec = op.if_Submit()) return submit(*spec, *store, state, id, agent);
  if (const auto* status = op.if_Status()) {
    auto job = visible_job(*store, status->job_id, state, agent, false);
    if (!job.ok()) return Response::fail(id, job.message());
    return reply(id, job.value());
  }
  if (const auto* cancel = op.if_Cancel()) {
    if (auto job = visible_job(*store, cancel->job_id, state, agent, true); !job.ok())
      return Response::fail(id, job.message());
    auto job = oj::request_cancel(**store, cancel->job_id);
    if (!job.ok()) return Response::fail(id, oj::fmt_job_store_error(job.error()));
    return reply(id, job.value());
  }
  const auto& resume = *op.if_Resume();
  if (auto job = visible_job(*store, resume.job_id, state, agent, true); !job.ok())
    return Response::fail(id, job.message());
  return resume_job(resume.job_id, *store, state, id);
}

}  // namespace ov::server::jobs
