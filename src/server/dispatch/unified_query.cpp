#include "server/dispatch/unified_query.hpp"

#include <variant>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/plan/exec.hpp"
#include "ov/plan/uql.hpp"
#include "server/handlers/query/plan_run.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Response;

namespace {

Response run(const ov::plan::Plan& plan, const StateHandle& state, const ResolvedGraph& resolved, std::uint64_t id,
             const std::optional<std::string>& agent) {
  const ov::core::DoxalGraph& g = *resolved.graph;
  ov::core::GraphView view = ov::core::build_graph_view(g);
  // Row-level access: nodes the agent may not read are not in the view.
  state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent.value_or(""), view); });
  auto rows = query::run_plan_with_indexes(plan, view, g, state);
  if (!rows.ok()) return Response::fail(id, "UnifiedQuery error: " + rows.message());
  return Response::ok(id, ov::plan::encode_udf_rows(rows.value()));
}

}  // namespace

std::optional<Response> unified_query_read(const Method& m, const StateHandle& state, const ResolvedGraph& graph,
                                           std::uint64_t id, const std::optional<std::string>& agent) {
  if (const auto* p = m.if_UnifiedQuery()) {
    auto plan = query::plan_of(p->plan);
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
