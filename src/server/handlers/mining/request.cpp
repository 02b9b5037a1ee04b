#include "server/handlers/mining/request.hpp"

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "server/handlers/mining/ops.hpp"
#include "server/mutation/gateway.hpp"
#include "server/mutation/mining_ops.hpp"

namespace ov::server::mining {

using transport::Response;

std::optional<Response> handle_mining_request(const ov::method::Method& m, const StateHandle& state,
                                              const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                              const std::optional<std::string>& agent) {
  if (mutation::is_mining_mutation(m.index()) && m.index() != ov::method::Method::kGraphLearnFit &&
      m.index() != ov::method::Method::kGraphLearnPredict)
    return Response::fail(id, std::string(ov::method::method_name(m.index())) +
                                  " is mutation::GATEWAY_ROUTED; dispatch_graph_op must route it through "
                                  "try_handle_gateway before it ever reaches this fallback handler");
  const auto* p = m.if_MineClassifyFit();
  if (!p) return std::nullopt;
  MiningScope scope{*graph.graph, graph.name, nullptr};
  if (state && dispatch::policy_has_identities(state)) {
    auto view = std::make_shared<ov::core::GraphView>(ov::core::build_graph_view(*graph.graph));
    state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent.value_or(""), *view); });
    scope.agent_view = std::move(view);
  }
  auto out = handle_mine_classify_fit(scope, *p);
  if (!out.ok()) return Response::fail(id, out.message());
  return Response::ok(id, std::move(out).value());
}

}  // namespace ov::server::mining
