// The materialisation, conflict, causal and ranking arms: the
// truth-maintenance index of the request's graph, argumentation over the
// agent's view, linear-Gaussian causal models sent with the request, and
// re-ranking of retrieval candidates by their evidence.
#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/doxal/belief.hpp"
#include "ov/doxal/belief_index.hpp"
#include "ov/doxal/causal.hpp"
#include "ov/doxal/invalidation.hpp"
#include "ov/doxal/tms.hpp"
#include "ov/server/server_records.hpp"
#include "server/handlers/query/arms.hpp"

namespace ov::server::query {

using ov::method::Method;
using transport::Bytes;
using transport::Response;
namespace rec = ov::server::records;

namespace {

template <class T>
Bytes encoded(const T& reply) {
  return ov::codec::to_msgpack(reply, true);
}

Response register_materialization(const QueryRequest& req) {
  const auto& p = *req.method.if_RegisterMaterialization();
  const ov::core::GraphView view = ov::core::build_graph_view(*req.graph.graph);
  auto m = ov::doxal::truth_maintenance().register_materialization(req.graph.name, view, p.derived_id);
  rec::MaterializationReply reply;
  reply.id = m.id;
  reply.depends_on.assign(m.depends_on.begin(), m.depends_on.end());
  reply.generating_activity = m.generating_activity;
  return Response::ok(req.id, encoded(reply));
}

Response materialization_status(const QueryRequest& req) {
  const auto& p = *req.method.if_MaterializationStatus();
  rec::MaterializationStatusReply reply;
  if (auto s = ov::doxal::truth_maintenance().materialization_status(req.graph.name, p.id))
    reply.status = std::string(ov::doxal::materialization_status_name(*s));
  return Response::ok(req.id, encoded(reply));
}

Response stale_materializations(const QueryRequest& req) {
  rec::StaleMaterializationsReply reply;
  for (const auto& id : ov::doxal::truth_maintenance().stale_materializations(req.graph.name))
    reply.ids.push_back(id);
  return Response::ok(req.id, encoded(reply));
}

Response resolve_conflict(const QueryRequest& req) {
  const auto& p = *req.method.if_ResolveConflict();
  return run_arm(req.id, "ResolveConflict", [&]() -> Result<Bytes> {
    const auto view = agent_view(req);
    const auto idx = ov::doxal::provenance_from_properties(view);
    OV_ASSIGN_OR_RETURN(auto r, ov::doxal::resolve_conflict(idx, p.semantics, p.node_ids));
    rec::ConflictReply reply;
    reply.semantics = p.semantics;
    reply.surviving = std::move(r.surviving);
    reply.defeated = std::move(r.defeated);
    reply.undecided = std::move(r.undecided);
    for (const auto& set : r.extension_sets) reply.extension_sets.emplace_back(set.begin(), set.end());
    return encoded(reply);
  });
}

Result<ov::doxal::CausalModel> causal_model(const std::vector<ov::method::StructuralEquationWire>& variables) {
  ov::doxal::CausalModel model;
  for (const auto& v : variables) OV_TRY(ov::doxal::add_variable(model, v.id, v.parents, v.bias, v.noise_var));
  return model;
}

ov::doxal::ValueMap value_map(const std::map<std::string, double>& m) { return {m.begin(), m.end()}; }

Response causal_estimate(const QueryRequest& req) {
  const auto& p = *req.method.if_CausalEstimate();
  return run_arm(req.id, "CausalEstimate", [&]() -> Result<Bytes> {
    OV_ASSIGN_OR_RETURN(auto model, causal_model(p.variables));
    auto estimates = p.mode == ov::method::CausalMode::Observe ? ov::doxal::observe(model, value_map(p.do_values))
                                                               : ov::doxal::intervene(model, value_map(p.do_values));
    if (!estimates.ok()) return estimates.error();
    rec::CausalEstimateReply reply;
    for (const auto& v : p.variables) {
      const auto& e = estimates.value().at(v.id);
      reply.estimates.emplace_back(v.id, rec::VariableEstimateReply{e.mean, e.variance, e.interval, e.level});
    }
    return encoded(reply);
  });
}

Response causal_counterfactual(const QueryRequest& req) {
  const auto& p = *req.method.if_CausalCounterfactual();
  return run_arm(req.id, "CausalCounterfactual", [&]() -> Result<Bytes> {
    OV_ASSIGN_OR_RETURN(auto model, causal_model(p.variables));
    OV_ASSIGN_OR_RETURN(auto values,
                        ov::doxal::counterfactual(model, value_map(p.actual), value_map(p.do_values)));
    rec::CausalCounterfactualReply reply;
    for (const auto& v : p.variables) reply.values.emplace_back(v.id, values.at(v.id));
    return encoded(reply);
  });
}

Response rank_by_provenance(const QueryRequest& req) {
  const auto& p = *req.method.if_RankByProvenance();
  return run_arm(req.id, "RankByProvenance", [&]() -> Result<Bytes> {
    std::vector<ov::doxal::RetrievalCandidate> candidates;
    candidates.reserve(p.candidates.size());
    for (const auto& c : p.candidates) {
      ov::doxal::RetrievalCandidate rc{c.id, c.similarity, c.source_reliability, c.freshness, std::nullopt};
      if (c.calibration)
        rc.calibration = ov::doxal::Calibration{c.calibration->interval, c.calibration->level,
                                                c.calibration->evidence_count};
      candidates.push_back(std::move(rc));
    }
    auto ranked = ov::doxal::rank_by_provenance(
        candidates, ov::doxal::RankWeights{p.weights.similarity, p.weights.evidence_quality});
    rec::RankByProvenanceReply reply;
    for (auto& r : ranked) reply.ranked.push_back({std::move(r.id), r.score, r.similarity, r.evidence_quality});
    return encoded(reply);
  });
}

}  // namespace

std::optional<Response> doxal_arm(const QueryRequest& req) {
  switch (req.method.index()) {
    case Method::kRegisterMaterialization: return register_materialization(req);
    case Method::kMaterializationStatus: return materialization_status(req);
    case Method::kStaleMaterializations: return stale_materializations(req);
    case Method::kResolveConflict: return resolve_conflict(req);
    case Method::kCausalEstimate: return causal_estimate(req);
    case Method::kCausalCounterfactual: return causal_counterfactual(req);
    case Method::kRankByProvenance: return rank_by_provenance(req);
    default: return std::nullopt;
  }
}

}  // namespace ov::server::query
