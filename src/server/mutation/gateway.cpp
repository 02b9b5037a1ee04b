#include "server/mutation/gateway.hpp"

#include "ov/core/graph.hpp"
#include "server/state/server_state.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Response;

bool is_gateway_routed(std::uint32_t ix) {
  switch (ix) {
    case Method::kAddNode:
    case Method::kRemoveNode:
    case Method::kAddEdge:
    case Method::kRemoveEdge:
    case Method::kClearGraph:
      return true;
    default:
      return false;
  }
}

namespace {
Response apply(const Method& m, const MutationCtx& ctx);
}  // namespace

std::optional<Response> dispatch_graph_op(const Method& m, const MutationCtx& ctx) {
  if (!is_gateway_routed(m.index())) return std::nullopt;
  // Nothing is acknowledged once shutdown has closed the gate; the ticket
  // covers the write and its recording.
  std::optional<WriteGate::Ticket> ticket;
  if (ctx.write_gate) {
    ticket = ctx.write_gate->try_enter();
    if (!ticket) return Response::fail(ctx.id, kWritesClosed);
  }
  Response reply = apply(m, ctx);
  if (reply.error) return reply;
  // Post-commit: publish the change, then record it.
  ov::core::mark_graph_changed(*ctx.target);
  if (ctx.backend) {
    const std::string key = persistence::sanitize_file_component(ctx.graph);
    if (ctx.durable_commit) {
      auto st = ctx.backend->record_durable(key, m);
      if (!st.ok()) return Response::fail(ctx.id, "durable commit failed (write not acknowledged): " + st.message());
    } else {
      ctx.backend->record(key, m);
    }
  }
  return reply;
}

namespace {
Response apply(const Method& m, const MutationCtx& ctx) {
  auto& g = *ctx.target;
  const auto ok = [&] { return Response::ok(ctx.id, std::string("ok")); };
  switch (m.index()) {
    case Method::kAddNode: {
      const auto* p = m.if_AddNode();
      auto st = g.add_node(p->node_id, p->properties_msgpack);
      if (!st.ok()) return Response::fail(ctx.id, st.message());
      return ok();
    }
    case Method::kRemoveNode:
      g.remove_node(m.if_RemoveNode()->node_id);
      return ok();
    case Method::kAddEdge: {
      const auto* p = m.if_AddEdge();
      auto st = g.add_edge(p->source_id, p->target_id, p->properties_msgpack);
      if (!st.ok()) return Response::fail(ctx.id, st.message());
      return ok();
    }
    case Method::kRemoveEdge: {
      const auto* p = m.if_RemoveEdge();
      g.remove_edge(p->source_id, p->target_id);
      return ok();
    }
    case Method::kClearGraph:
      ov::core::clear_graph(g);
      return ok();
    default:
      return Response::fail(ctx.id, "mutation dispatch routing error");
  }
}
}  // namespace

}  // namespace ov::server::mutation
