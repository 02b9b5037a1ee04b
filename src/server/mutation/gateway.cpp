#include "server/mutation/gateway.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ov/core/graph.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/mutation/families.hpp"
#include "server/mutation/reply_cache.hpp"
#include "server/state/server_state.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Response;

namespace {
constexpr std::array<std::string_view, 80> kMutationKinds = {
    "AddNode", "RemoveNode", "AddEdge", "RemoveEdge", "CreateSummaryNode", "Consolidate", "Reinforce",
    "CompareAndSetNodeFields", "ClaimNext", "DecayNode", "DecayMemories", "EvictBelow", "Maintain",
    "AddSceneObject", "SetPose", "Reparent", "StartTrajectory", "AppendStep", "AddEmbedding", "InvalidateEdge",
    "SupersedeEdge", "ClearGraph", "EvictLRU", "DecaySweep", "TouchNodes", "FromMsgpack", "Reconcile",
    "ApplyMutation", "RunDatalogReasoning", "IcvConfigure", "PruneByLifecycle", "BatchUpdate", "ParseRepository",
    "ClearLedger", "ApplyLedger", "CompactNodesByType", "DeclareExchange", "DeleteExchange", "BindQueue",
    "UnbindQueue", "Publish", "DeclareQueue", "PublishEx", "BrokerConsume", "BrokerAck", "BrokerReject",
    "SweepExpired", "StreamDeclare", "StreamPublish", "StreamTrim", "StreamCommitOffset", "PublishConfirmed",
    "PublishIdempotent", "BrokerAckTag", "BrokerNackTag", "GraphLearnFit", "GraphLearnPredict", "MineAssociate",
    "MineCluster", "MineAnomaly", "MineClassifyPredict", "MineReduce", "MineSequence", "MineForecast", "MineText",
    "MineSubgraph", "MineEntityResolve", "MineCausalImpact", "MineProcess", "MineRootCause",
    "MineRiskPropagation", "MineOntologyGap", "MineRetrievalQuality", "MineCommunity", "Sql", "CypherQuery",
    "GraphQl", "AddTriples", "RemoveTriples", "DropNamedGraph"};

Response apply(const Method& m, const MutationCtx& ctx);

// The graph instance and its change counter: a graph dropped and created
// again under the same name is another instance.
std::string graph_state_prefix(const ov::core::DoxalGraph& g, std::uint64_t counter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p#%llu|", static_cast<const void*>(&g), static_cast<unsigned long long>(counter));
  return buf;
}
}  // namespace

bool is_gateway_routed(std::uint32_t ix) {
  const std::string_view name = ov::method::method_name(ix);
  // The query-language and RDF-store writes are mutations too, but their
  // own handlers answer them.
  static constexpr std::array<std::string_view, 6> kElsewhere = {"Sql", "CypherQuery", "GraphQl", "AddTriples",
                                                                 "RemoveTriples", "DropNamedGraph"};
  for (std::string_view k : kElsewhere)
    if (k == name) return false;
  for (std::string_view k : kMutationKinds)
    if (k == name) return true;
  return false;
}

std::string_view mutation_kind_name(const Method& m) {
  const std::string_view name = ov::method::method_name(m.index());
  for (std::string_view k : kMutationKinds)
    if (k == name) return k;
  return "other";
}

bool is_mutating_method(const Method& m) { return mutation_kind_name(m) != "other"; }

std::optional<std::string> replay_key(const Method& m, const std::string& graph) {
  if (!ov::method::operation_descriptor(m).idempotent) return std::nullopt;
  if (const auto* p = m.if_RemoveNode()) return "RemoveNode|" + graph + "|" + p->node_id;
  if (const auto* p = m.if_RemoveEdge()) return "RemoveEdge|" + graph + "|" + p->source_id + "|" + p->target_id;
  // The operation name and its whole params record in the byte-exact named
  // form: equal requests give equal text, any differing field differs.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(ov::method::method_name(m.index()));
  text += ' ';
  for (std::uint8_t b : ov::method::method_msgpack_bytes(m)) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text + "|" + graph;
}

std::optional<Response> dispatch_graph_op(const Method& m, const MutationCtx& ctx) {
  if (!is_gateway_routed(m.index())) return std::nullopt;
  // Nothing is acknowledged once shutdown has closed the gate; the ticket
  // covers the write and its recording.
  std::optional<WriteGate::Ticket> ticket;
  if (ctx.write_gate) {
    ticket = ctx.write_gate->try_enter();
    if (!ticket) return Response::fail(ctx.id, kWritesClosed);
  }
  // A repeated idempotent write is answered from the cache only while the
  // graph has not changed since the stored reply was committed; after any
  // change (a re-added node, another clear's target refilled) it is applied.
  std::optional<std::string> key = replay_key(m, ctx.graph);
  const std::uint64_t before = ctx.target->change_counter.load();
  if (key) {
    if (auto hit = reply_cache().lookup(graph_state_prefix(*ctx.target, before) + *key)) {
      hit->id = ctx.id;
      return std::move(*hit);
    }
  }
  Response reply = apply(m, ctx);
  if (reply.error) return reply;
  // Post-commit: publish the change, then record it.
  ov::core::mark_graph_changed(*ctx.target);
  if (ctx.backend) {
    const std::string file_key = persistence::sanitize_file_component(ctx.graph);
    if (ctx.durable_commit) {
      auto st = ctx.backend->record_durable(file_key, m);
      if (!st.ok()) return Response::fail(ctx.id, "durable commit failed (write not acknowledged): " + st.message());
    } else {
      ctx.backend->record(file_key, m);
    }
  }
  if (key) {
    // Stored only when this write's own change is the only one since the
    // lookup, so the entry never stands for a state another write made.
    const std::uint64_t after = ctx.target->change_counter.load();
    if (after == before + 1) reply_cache_insert(reply_cache(), graph_state_prefix(*ctx.target, after) + *key, reply);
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
      for (auto family : {apply_graph_data_op, apply_reasoning_op, apply_memory_op, apply_scene_op, apply_ledger_op,
                          apply_claim_op, apply_broker_op, apply_mining_op})
        if (auto r = family(m, ctx)) return std::move(*r);
      return Response::fail(ctx.id, dispatch::kNotAvailable);
  }
}
}  // namespace

}  // namespace ov::server::mutation
