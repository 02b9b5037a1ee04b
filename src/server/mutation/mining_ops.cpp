#include "server/mutation/mining_ops.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/mutation/families.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Response;

namespace {

// The computation's outcome as the reply: its value, or its error text.
// While the policy holds identities, a read gathers from the agent's view
// only; a writeback, which log replay recomputes over the whole graph,
// needs the admin capability instead.
Response compute(const Method& m, const MutationCtx& ctx) {
  auto f = ctx.mining ? ctx.mining->find(m.index()) : MiningComputation{};
  if (!f) return Response::fail(ctx.id, dispatch::kNotAvailable);
  MiningScope scope{*ctx.target, ctx.graph, nullptr, ctx.mining_input_version};
  if (ctx.state && dispatch::policy_has_identities(ctx.state)) {
    if (mining_writeback(m)) {
      if (auto st = dispatch::require_admin(ctx.state, ctx.agent_id, "mining:writeback"); !st.ok())
        return Response::fail(ctx.id, st.message());
    } else {
      auto view = std::make_shared<ov::core::GraphView>(ov::core::build_graph_view(*ctx.target));
      ctx.state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(ctx.agent_id.value_or(""), *view); });
      scope.agent_view = std::move(view);
    }
  }
  auto out = f(scope, m);
  if (!out.ok()) return Response::fail(ctx.id, out.message());
  return Response::ok(ctx.id, std::move(out).value());
}

}  // namespace

bool is_mining_mutation(std::uint32_t ix) {
  switch (ix) {
    case Method::kMineAssociate: case Method::kMineCluster: case Method::kMineAnomaly:
    case Method::kMineClassifyPredict: case Method::kMineReduce: case Method::kGraphLearnFit:
    case Method::kGraphLearnPredict: case Method::kMineSequence: case Method::kMineForecast:
    case Method::kMineText: case Method::kMineSubgraph: case Method::kMineEntityResolve:
    case Method::kMineCausalImpact: case Method::kMineProcess: case Method::kMineRootCause:
    case Method::kMineRiskPropagation: case Method::kMineOntologyGap: case Method::kMineRetrievalQuality:
    case Method::kMineCommunity:
      return true;
    default:
      return false;
  }
}

bool mining_writeback(const Method& m) {
  switch (m.index()) {
#define OV_MINING_WRITEBACK(N) \
  case Method::k##N:           \
    return m.if_##N()->writeback;
    OV_MINING_WRITEBACK(MineAssociate)
    OV_MINING_WRITEBACK(MineCluster)
    OV_MINING_WRITEBACK(MineAnomaly)
    OV_MINING_WRITEBACK(MineClassifyPredict)
    OV_MINING_WRITEBACK(MineReduce)
    OV_MINING_WRITEBACK(GraphLearnFit)
    OV_MINING_WRITEBACK(GraphLearnPredict)
    OV_MINING_WRITEBACK(MineSequence)
    OV_MINING_WRITEBACK(MineForecast)
    OV_MINING_WRITEBACK(MineText)
    OV_MINING_WRITEBACK(MineSubgraph)
    OV_MINING_WRITEBACK(MineEntityResolve)
    OV_MINING_WRITEBACK(MineCausalImpact)
    OV_MINING_WRITEBACK(MineProcess)
    OV_MINING_WRITEBACK(MineRootCause)
    OV_MINING_WRITEBACK(MineRiskPropagation)
    OV_MINING_WRITEBACK(MineOntologyGap)
    OV_MINING_WRITEBACK(MineRetrievalQuality)
    OV_MINING_WRITEBACK(MineCommunity)
#undef OV_MINING_WRITEBACK
    default:
      return false;
  }
}

void MiningComputations::install(std::uint32_t ix, MiningComputation f) {
  if (!is_mining_mutation(ix)) return;
  std::unique_lock g(mu_);
  by_method_[ix] = std::move(f);
}

MiningComputation MiningComputations::find(std::uint32_t ix) const {
  std::shared_lock g(mu_);
  return ix < by_method_.size() ? by_method_[ix] : MiningComputation{};
}

std::shared_ptr<MiningComputations> make_mining_computations() { return std::make_shared<MiningComputations>(); }

std::optional<Response> run_mining_read(const Method& m, const MutationCtx& ctx) {
  if (!is_mining_mutation(m.index()) || mining_writeback(m)) return std::nullopt;
  if (ctx.state) {
    dispatch::ResolvedGraph g{ctx.graph, ctx.graph_owner, ctx.graph_type, ctx.graph_handle};
    if (auto st = dispatch::require_graph_access(ctx.state, ctx.agent_id, g, false); !st.ok())
      return Response::fail(ctx.id, st.message());
  }
  return compute(m, ctx);
}

// The write road's own step: the gateway has checked Write access before
// and runs the post-commit step after, which records the request itself
// (writeback set), so replay computes and writes the results again.
std::optional<Response> apply_mining_op(const Method& m, const MutationCtx& ctx) {
  if (!is_mining_mutation(m.index())) return std::nullopt;
  if (!mining_writeback(m)) return run_mining_read(m, ctx);
  return compute(m, ctx);
}

}  // namespace ov::server::mutation
