#include "server/dispatch/unified_query.hpp"

#include <shared_mutex>
#include <variant>

#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/plan/doxal_beliefs.hpp"
#include "ov/plan/exec.hpp"
#include "ov/plan/uql.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "server/config/settings.hpp"
#include "server/handlers/wasm_udf/wasm_udf.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Response;

namespace {

ov::Result<ov::plan::Plan> plan_of(const ov::method::UnifiedQueryParams& p) {
  // The request vocabulary carries its own copy of the plan types; the wire
  // form is shared, so the plan crosses over as bytes.
  ov::codec::Bytes bytes = ov::codec::to_msgpack(p.plan, true);
  return ov::plan::decode_plan(ov::codec::ByteView(bytes.data(), bytes.size()));
}

// The plan's SparqlBgp operator: queries over the plan's view (already
// filtered for the agent), names as they are, solutions as texts.
class ViewSparqlEngine : public ov::plan::SparqlEngine {
 public:
  ov::Result<std::vector<ov::plan::SparqlSolution>> run(const ov::core::GraphView& g,
                                                        std::string_view query) const override {
    namespace sp = ov::rdf::sparql;
    OV_ASSIGN_OR_RETURN(auto outcome, sp::run_sparql_query(g, query, sp::SparqlNamingOptions{}));
    auto answer = sp::sparql_outcome_to_solutions(std::move(outcome));
    std::vector<ov::plan::SparqlSolution> out;
    out.reserve(answer.solutions.size());
    for (auto& s : answer.solutions) {
      ov::plan::SparqlSolution row;
      for (auto& [k, v] : s) row.emplace(k, std::move(v.text));
      out.push_back(std::move(row));
    }
    return out;
  }
};

Response run(const ov::plan::Plan& plan, const StateHandle& state, const ResolvedGraph& resolved, std::uint64_t id,
             const std::optional<std::string>& agent) {
  const ov::core::DoxalGraph& g = *resolved.graph;
  ov::core::GraphView view = ov::core::build_graph_view(g);
  // Row-level access: nodes the agent may not read are not in the view.
  state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent.value_or(""), view); });

  static const ov::plan::HashTextEmbedder hash_embedder;
  ov::plan::PlanCtx ctx;
  ctx.graph = &view;
  ctx.beliefs = &ov::plan::doxal_belief_model();
  static const ViewSparqlEngine sparql;
  ctx.sparql = &sparql;
  if (uql_hash_embedder_from_env()) ctx.embedder = &hash_embedder;
  // The plan's Udf operator calls the process's user functions.
  std::optional<wasm_udf::PlanUdfs> udfs;
  if (auto reg = state->read([](const ServerState& s) { return s.udfs; })) ctx.udfs = &udfs.emplace(std::move(reg));

  // Writers of the embedding store wait until the run is over.
  std::shared_lock store_lock(g.semantic_store_lock);
  ctx.embeddings = &g.semantic_store;
  auto rows = ov::plan::run_plan(plan, ctx);
  store_lock.unlock();
  if (!rows.ok()) return Response::fail(id, "UnifiedQuery error: " + rows.message());
  return Response::ok(id, ov::plan::encode_udf_rows(rows.value()));
}

}  // namespace

std::optional<Response> unified_query_read(const Method& m, const StateHandle& state, const ResolvedGraph& graph,
                                           std::uint64_t id, const std::optional<std::string>& agent) {
  if (const auto* p = m.if_UnifiedQuery()) {
    auto plan = plan_of(*p);
    if (!plan.ok()) return Response::fail(id, "UnifiedQuery error: " + plan.message());
    return run(plan.value(), state, graph, id, agent);
  }
  if (const auto* p = m.if_UnifiedQueryText()) {
    auto parsed = ov::plan::parse_uql(p->text);
    if (const auto* e = std::get_if<ov::plan::UqlParseError>(&parsed))
      return Response::fail(id, ov::plan::format_uql_parse_error(*e, p->text));
    return run(std::get<ov::plan::Plan>(parsed), state, graph, id, agent);
  }
  return std::nullopt;
}

}  // namespace ov::server::dispatch
