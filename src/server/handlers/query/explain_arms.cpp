// The explanation arms: how the planner rewrites a plan, where the facts
// behind an answer come from, which answers the policy hides, the argument
// tree behind a claim (redacted for the caller when a disclosure level is
// asked for), the full verdict on a claim, the beliefs that moved between
// two transaction times, and the citations behind a claim.
//
// Every arm reads the agent's view of the graph; only the redacted belief
// explanation reads the whole graph, which it redacts itself.
#include <algorithm>
#include <set>
#include <shared_mutex>

#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/doxal/belief.hpp"
#include "ov/doxal/belief_index.hpp"
#include "ov/plan/optimizer.hpp"
#include "ov/plan/provenance.hpp"
#include "ov/server/server_records.hpp"
#include "ov/stores/blob.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/query/arms.hpp"
#include "server/handlers/query/evidence.hpp"
#include "server/handlers/query/plan_run.hpp"

namespace ov::server::query {

using ov::method::Method;
using transport::Bytes;
using transport::Response;
namespace rec = ov::server::records;

namespace {

// The fixed belief weights of every explanation.
const ov::doxal::AuthorityWeights kAuthority{1.0, 1.5, 2.0};

template <class T>
Bytes encoded(const T& reply) {
  return ov::codec::to_msgpack(reply, true);
}

std::vector<rec::PlanNodeReply> plan_nodes(const std::vector<ov::plan::NodeDescription>& nodes) {
  std::vector<rec::PlanNodeReply> out;
  for (const auto& n : nodes) out.push_back({n.index, n.text, n.inputs});
  return out;
}

// Runs a plan with nothing but the view and the graph's embeddings, as the
// explanations see the graph.
Result<ov::plan::Rows> run_bare(const ov::plan::Plan& plan, const ov::core::GraphView& view,
                                const ov::core::SemanticStore& store) {
  ov::plan::PlanCtx ctx;
  ctx.graph = &view;
  ctx.embeddings = &store;
  return ov::plan::run_plan(plan, ctx);
}

Result<ov::codec::Json> anchor_json(const ov::plan::EvidenceAnchor& a) {
  ov::codec::Bytes bytes = ov::codec::to_msgpack(a, true);
  ov::codec::Reader r(ov::codec::ByteView(bytes.data(), bytes.size()));
  return ov::codec::read_json(r);
}

Result<Bytes> provenance_reply(const ov::plan::Rows& rows, const ov::core::GraphView& view,
                               const ov::core::SemanticStore& store) {
  rec::ProvenanceReply reply;
  reply.resolved = true;
  for (auto& row : ov::plan::explain_provenance(rows, view)) {
    rec::ProvenanceRowReply r;
    r.id = row.id;
    r.kind = row.kind;
    r.score = row.score;
    r.confidence = row.confidence;
    r.valid_time = {row.valid_from, row.valid_until};
    r.tx_time = {row.tx_from, row.tx_to};
    // A failing evidence lookup leaves the row without source references.
    ov::plan::Plan evidence{{ov::plan::Op::make_EvidenceFor({row.id})}};
    if (auto refs = run_bare(evidence, view, store); refs.ok())
      for (const auto& ref : refs.value()) r.source_refs.push_back(ref.id);
    r.policy_labels = row.policy_labels;
    for (const auto& a : row.anchors) {
      OV_ASSIGN_OR_RETURN(auto j, anchor_json(a));
      r.evidence_spans.push_back(std::move(j));
    }
    r.contradiction_ids = row.contradiction_ids;
    r.proof_ids = row.proof_ids;
    reply.rows.push_back(std::move(r));
  }
  return encoded(reply);
}

// The plan arms read the graph's embeddings under its lock for the run.
template <class Work>
Result<Bytes> with_store(const QueryRequest& req, Work&& work) {
  const ov::core::DoxalGraph& g = *req.graph.graph;
  auto store = g.embeddings();
  return work(store.value);
}

Response explain_plan(const QueryRequest& req) {
  const auto& p = *req.method.if_ExplainPlan();
  return run_arm(req.id, "ExplainPlan", [&]() -> Result<Bytes> {
    OV_ASSIGN_OR_RETURN(auto plan, plan_of(p.plan));
    const auto view = agent_view(req);
    return with_store(req, [&](const ov::core::SemanticStore& store) -> Result<Bytes> {
      auto e = ov::plan::explain_plan_rewrite(plan.ops, view, store);
      return encoded(rec::ExplainPlanReply{plan_nodes(e.before), plan_nodes(e.after), e.rules});
    });
  });
}

Response explain_provenance(const QueryRequest& req) {
  const auto& p = *req.method.if_ExplainProvenance();
  return run_arm(req.id, "ExplainProvenance", [&]() -> Result<Bytes> {
    OV_ASSIGN_OR_RETURN(auto plan, plan_of(p.plan));
    const auto view = agent_view(req);
    return with_store(req, [&](const ov::core::SemanticStore& store) -> Result<Bytes> {
      OV_ASSIGN_OR_RETURN(auto rows, run_bare(plan, view, store));
      return provenance_reply(rows, view, store);
    });
  });
}

Response explain_provenance_by_ids(const QueryRequest& req) {
  const auto& p = *req.method.if_ExplainProvenanceByIds();
  return run_arm(req.id, "ExplainProvenanceByIds", [&]() -> Result<Bytes> {
    const auto view = agent_view(req);
    ov::plan::Rows rows;
    std::set<std::string> seen;
    for (const auto& id : p.ids)
      if (seen.insert(id).second) rows.push_back({id, std::nullopt});
    return with_store(req, [&](const ov::core::SemanticStore& store) { return provenance_reply(rows, view, store); });
  });
}

Response explain_policy(const QueryRequest& req) {
  const auto& p = *req.method.if_ExplainPolicy();
  // It names what the policy hides: while rows are filtered per agent, only
  // an administrator may ask.
  const auto scope = ov::method::operation_descriptor(req.method.index()).scope;
  if (dispatch::policy_has_identities(req.state))
    if (auto st = dispatch::require_admin(req.state, req.agent, scope); !st.ok())
      return Response::fail(req.id, st.message());
  return run_arm(req.id, "ExplainPolicy", [&]() -> Result<Bytes> {
    OV_ASSIGN_OR_RETURN(auto plan, plan_of(p.plan));
    const auto full = ov::core::build_graph_view(*req.graph.graph);
    const auto mine = agent_view(req);
    return with_store(req, [&](const ov::core::SemanticStore& store) -> Result<Bytes> {
      OV_ASSIGN_OR_RETURN(auto all, run_bare(plan, full, store));
      OV_ASSIGN_OR_RETURN(auto visible, run_bare(plan, mine, store));
      rec::ExplainPolicyReply reply;
      std::set<std::string> shown;
      for (const auto& r : visible) {
        reply.visible_ids.push_back(r.id);
        shown.insert(r.id);
      }
      std::set<std::string> denied;
      for (const auto& r : all)
        if (!shown.count(r.id)) denied.insert(r.id);
      reply.policy_denied_ids.assign(denied.begin(), denied.end());
      return encoded(reply);
    });
  });
}

// The access policy's read decision for the caller.
class AgentReadPolicy final : public ov::doxal::NodeReadPolicy {
 public:
  AgentReadPolicy(StateHandle state, std::string agent) : state_(std::move(state)), agent_(std::move(agent)) {}
  bool has_identities() const override {
    return state_->read([](const ServerState& s) { return !s.rbac.identities.empty(); });
  }
  bool can_read_node(const ov::doxal::NodeAccessMeta& meta) const override {
    return state_->read([&](const ServerState& s) { return s.rbac.can_read_node(agent_, meta); });
  }

 private:
  StateHandle state_;
  std::string agent_;
};

std::optional<ov::doxal::DisclosureLevel> level_of(const std::optional<ov::method::DisclosureLevel>& l) {
  if (!l) return std::nullopt;
  switch (*l) {
    case ov::method::DisclosureLevel::Full: return ov::doxal::DisclosureLevel::Full;
    case ov::method::DisclosureLevel::Skeleton: return ov::doxal::DisclosureLevel::Skeleton;
    case ov::method::DisclosureLevel::ExistenceOnly: return ov::doxal::DisclosureLevel::ExistenceOnly;
  }
  return std::nullopt;
}

Response explain_belief(const QueryRequest& req) {
  const auto& p = *req.method.if_ExplainBelief();
  return run_arm(req.id, "ExplainBelief", [&]() -> Result<Bytes> {
    if (p.disclosure_level) {
      const auto view = ov::core::build_graph_view(*req.graph.graph);
      const auto idx = ov::doxal::provenance_from_properties(view);
      AgentReadPolicy policy(req.state, req.agent.value_or(""));
      return ov::doxal::encode_redacted_reply(
          ov::doxal::explain_with_disclosure(idx, p.node_id, kAuthority, policy, level_of(p.disclosure_level)));
    }
    const auto view = agent_view(req);
    const auto idx = ov::doxal::provenance_from_properties(view);
    ov::codec::Writer w;
    w.write_map_header(1);
    w.write_str("root");
    ov::doxal::write_proof_node(w, ov::doxal::evaluate_claim_belief(idx, p.node_id, kAuthority));
    if (!w.ok()) return Bytes{};
    return w.take();
  });
}

Response doxal_status(const QueryRequest& req) {
  const auto& p = *req.method.if_DoxalStatus();
  return run_arm(req.id, "DoxalStatus", [&]() -> Result<Bytes> {
    const auto view = agent_view(req);
    const auto idx = ov::doxal::provenance_from_properties(view);
    return ov::doxal::encode_status_reply(ov::doxal::claim_status(idx, p.node_id, kAuthority));
  });
}

Response what_changed(const QueryRequest& req) {
  const auto& p = *req.method.if_WhatChanged();
  return run_arm(req.id, "WhatChanged", [&]() -> Result<Bytes> {
    const auto view = agent_view(req);
    const auto idx = ov::doxal::provenance_from_properties(view);
    return ov::doxal::encode_changes_reply(ov::doxal::what_changed(idx, p.tx_from, p.tx_to, kAuthority));
  });
}

Response explain_evidence(const QueryRequest& req) {
  const auto& p = *req.method.if_ExplainEvidence();
  auto blobs = req.state->read([](const ServerState& s) { return s.blobs; });
  return run_arm(req.id, "ExplainEvidence", [&]() -> Result<Bytes> {
    const auto view = agent_view(req);
    const auto idx = ov::doxal::provenance_from_properties(view);
    std::optional<CasEvidenceResolver> resolver;
    if (blobs && blobs->store) resolver.emplace(blobs->store, &view);
    rec::ExplainEvidenceReply reply;
    for (const auto& c : ov::doxal::cited_evidence(idx, p.node_id)) {
      rec::CitationReply r;
      r.evidence_id = c.id;
      r.kind = std::string(ov::doxal::relation_kind_name(c.kind));
      if (c.evidence_span) {
        ov::codec::Writer w;
        ov::doxal::write_evidence_anchor(w, *c.evidence_span);
        auto bytes = w.take();
        ov::codec::Reader rd(ov::codec::ByteView(bytes.data(), bytes.size()));
        OV_ASSIGN_OR_RETURN(auto j, ov::codec::read_json(rd));
        r.locus = std::move(j);
        if (resolver) r.resolved = resolver->resolve(*c.evidence_span);
      }
      r.occurrence_id = c.occurrence_id;
      r.blob_ref = c.blob_ref;
      reply.citations.push_back(std::move(r));
    }
    return encoded(reply);
  });
}

}  // namespace

std::optional<Response> explain_arm(const QueryRequest& req) {
  switch (req.method.index()) {
    case Method::kExplainPlan: return explain_plan(req);
    case Method::kExplainProvenance: return explain_provenance(req);
    case Method::kExplainProvenanceByIds: return explain_provenance_by_ids(req);
    case Method::kExplainPolicy: return explain_policy(req);
    case Method::kExplainBelief: return explain_belief(req);
    case Method::kDoxalStatus: return doxal_status(req);
    case Method::kWhatChanged: return what_changed(req);
    case Method::kExplainEvidence: return explain_evidence(req);
    default: return std::nullopt;
  }
}

}  // namespace ov::server::query
