#include "server/handlers/txn/handler.hpp"

#include <cmath>
#include <tuple>
#include <variant>

#include "ov/core/graph.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/query/plan_run.hpp"
#include "server/handlers/txn/commit.hpp"
#include "server/handlers/txn/staging.hpp"

namespace ov::server::txn {

using ov::method::Method;
using transport::Json;
using transport::Response;

namespace {

std::string unknown(const std::string& id) { return "unknown transaction '" + id + "'"; }
std::string not_found(std::string_view graph) { return "Graph '" + std::string(graph) + "' not found"; }

struct Ctx {
  std::uint64_t id;
  const StateHandle& state;
  std::string agent;  // the agent key: the agent id, or "" without one
  const std::optional<std::string>& agent_id;
};

std::shared_ptr<TxnTable> table_of(const StateHandle& state) {
  return state->read([](const ServerState& s) { return s.txns; });
}

std::optional<dispatch::ResolvedGraph> find_graph(const StateHandle& state, std::string_view name) {
  auto reg = dispatch::registry_of(state);
  if (!reg) return std::nullopt;
  return reg->find(name);
}

std::string default_graph_of(Txn& t) {
  std::lock_guard g(t.mu);
  return t.graph;
}

Response begin(const ov::method::BeginTxnParams& p, const Ctx& c, const std::string& request_graph) {
  auto iso = parse_txn_isolation(p.isolation);
  if (!iso.ok()) return Response::fail(c.id, iso.message());
  const std::string graph = p.graph ? *p.graph : request_graph;
  if (graph.empty()) return Response::fail(c.id, "BeginTxn requires a target graph");
  auto resolved = find_graph(c.state, graph);
  if (!resolved) return Response::fail(c.id, not_found(graph));
  if (auto st = dispatch::require_graph_access(c.state, c.agent_id, *resolved, true); !st.ok())
    return Response::fail(c.id, st.message());
  auto [table, counter, limits] = c.state->read([](const ServerState& s) {
    return std::make_tuple(s.txns, s.next_txn_id, s.txn_limits);
  });
  if (!table || !counter) return Response::fail(c.id, "transactions are not available in this server build");
  const ov::core::DoxalGraph& g = *resolved->graph;
  auto id = table->begin(graph, c.agent, limits.max_per_graph, limits.max_per_agent, *counter, [&] {
    return txn_new(g, graph, g.change_count(), iso->serializable, iso->predicate, c.agent, now_ms());
  });
  if (!id.ok()) return Response::fail(c.id, id.message());
  return Response::ok(c.id, std::move(id).value());
}

// A plain graph write, staged for the named graph or the default one.
Response stage_plain(const std::string& txn_id, const std::optional<std::string>& graph, Method op, const Ctx& c) {
  auto table = table_of(c.state);
  auto t = table ? table->find(txn_id, c.agent) : nullptr;
  if (!t) return Response::fail(c.id, unknown(txn_id));
  const std::string default_graph = default_graph_of(*t);
  const std::string target = graph ? *graph : default_graph;
  if (!find_graph(c.state, target)) return Response::fail(c.id, not_found(target));
  auto def = find_graph(c.state, default_graph);
  if (!def) return Response::fail(c.id, not_found(default_graph));
  std::lock_guard g(t->mu);
  if (t->closed) return Response::fail(c.id, unknown(txn_id));
  if (auto st = txn_stage_op(*t, *def->graph, target, std::move(op), now_ms()); !st.ok())
    return Response::fail(c.id, st.message());
  return Response::ok(c.id, true);
}

// The transaction and its default graph for a staging request bound to
// that graph; `refusal` answers a `graph` naming another one.
struct Bound {
  std::shared_ptr<Txn> txn;
  dispatch::ResolvedGraph graph;
};
std::variant<Bound, Response> bind_default(const std::string& txn_id, const std::optional<std::string>& graph,
                                           const std::string& refusal, const Ctx& c) {
  auto table = table_of(c.state);
  auto t = table ? table->find(txn_id, c.agent) : nullptr;
  if (!t) return Response::fail(c.id, unknown(txn_id));
  const std::string default_graph = default_graph_of(*t);
  if (graph && *graph != default_graph) return Response::fail(c.id, refusal);
  auto resolved = find_graph(c.state, default_graph);
  if (!resolved) return Response::fail(c.id, not_found(default_graph));
  return Bound{std::move(t), std::move(*resolved)};
}

// Stages one cross-modal part bound to the default graph.
template <class Stage>
Response stage_bound(const std::string& txn_id, const std::optional<std::string>& graph, const std::string& refusal,
                     const Ctx& c, Stage&& stage) {
  auto b = bind_default(txn_id, graph, refusal, c);
  if (auto* r = std::get_if<Response>(&b)) return std::move(*r);
  auto& [t, resolved] = std::get<Bound>(b);
  std::lock_guard g(t->mu);
  if (t->closed) return Response::fail(c.id, unknown(txn_id));
  if (auto st = stage(*t, *resolved.graph); !st.ok()) return Response::fail(c.id, st.message());
  return Response::ok(c.id, true);
}

Response add_embedding(const ov::method::TxnAddEmbeddingParams& p, const Ctx& c) {
  return stage_bound(p.txn_id, p.graph, "cross-modal vector must target the txn's default graph", c,
                     [&](Txn& t, const ov::core::DoxalGraph& g) {
                       return txn_add_embedding(t, g, p.node_id, p.embedding, now_ms());
                     });
}

Response blob_ref(const ov::method::TxnBlobRefParams& p, const Ctx& c) {
  return stage_bound(p.txn_id, p.graph, "cross-modal blob-ref must target the txn's default graph", c,
                     [&](Txn& t, const ov::core::DoxalGraph& g) {
                       return txn_add_blob_ref(t, g, p.node_id, p.digest, now_ms());
                     });
}

Response add_measurement(const ov::method::TxnAddMeasurementParams& p, const Ctx& c) {
  auto m = decode_measurement(p.series, p.points);
  if (!m.ok()) return Response::fail(c.id, m.message());
  auto table = table_of(c.state);
  auto t = table ? table->find(p.txn_id, c.agent) : nullptr;
  if (!t) return Response::fail(c.id, unknown(p.txn_id));
  if (p.graph && *p.graph != default_graph_of(*t))
    return Response::fail(c.id, "cross-modal measurement must target the txn's default graph");
  std::lock_guard g(t->mu);
  if (t->closed) return Response::fail(c.id, unknown(p.txn_id));
  if (auto st = txn_push_pending_record(*t, std::move(m).value(), now_ms()); !st.ok())
    return Response::fail(c.id, st.message());
  return Response::ok(c.id, true);
}

// Derived writes: computed over the committed graph without any lock of
// the transaction, then staged if it is still open.
Response stage_derived(const std::string& txn_id, const ov::core::DoxalGraph& g, std::vector<Method> ops,
                       const Ctx& c) {
  auto table = table_of(c.state);
  auto t = table ? table->find(txn_id, c.agent) : nullptr;
  if (!t) return Response::ok(c.id, true);  // ended meanwhile: the writes are dropped
  std::lock_guard lk(t->mu);
  if (t->closed) return Response::ok(c.id, true);
  if (auto st = txn_add_writeback_ops(*t, g, std::move(ops), now_ms()); !st.ok())
    return Response::fail(c.id, st.message());
  return Response::ok(c.id, true);
}

Response plan_writeback(const ov::method::TxnPlanWritebackParams& p, const Ctx& c) {
  auto b = bind_default(p.txn_id, p.graph, "cross-modal plan writeback must target the txn's default graph", c);
  if (auto* r = std::get_if<Response>(&b)) return std::move(*r);
  auto& [t, graph] = std::get<Bound>(b);
  t.reset();
  auto plan = query::plan_of(p.plan);
  if (!plan.ok()) return Response::fail(c.id, "TxnPlanWriteback: " + plan.message());
  auto ops = plan_writeback_mutations(*graph.graph, plan.value(), p.anchor_id, p.relationship, c.state);
  if (!ops.ok()) return Response::fail(c.id, "TxnPlanWriteback: " + ops.message());
  return stage_derived(p.txn_id, *graph.graph, std::move(ops).value(), c);
}

Response materialize_belief(const ov::method::TxnMaterializeBeliefParams& p, const Ctx& c) {
  auto b = bind_default(p.txn_id, p.graph, "cross-modal materialize-belief must target the txn's default graph", c);
  if (auto* r = std::get_if<Response>(&b)) return std::move(*r);
  auto& [t, graph] = std::get<Bound>(b);
  t.reset();
  auto derived = materialize_belief_mutations(*graph.graph, p.node_id);
  if (!derived.ok()) return Response::fail(c.id, "TxnMaterializeBelief: " + derived.message());
  auto [ops, confidence] = std::move(derived).value();
  Response staged = stage_derived(p.txn_id, *graph.graph, std::move(ops), c);
  if (staged.error) return staged;
  Json::Object o;
  o["confidence"] = std::isfinite(confidence) ? Json::number(confidence) : Json::null();
  o["node_id"] = Json::string(p.node_id);
  return Response::ok(c.id, Json::object(std::move(o)));
}

Response commit(const ov::method::CommitParams& p, const Ctx& c) {
  auto table = table_of(c.state);
  auto t = table ? table->take(p.txn_id, c.agent) : nullptr;
  if (!t) return Response::fail(c.id, unknown(p.txn_id));
  // Taken out of the table: nobody else reaches it any more, so it is read
  // without its mutex from here on.
  auto r = txn_commit(c.state, *t, c.agent_id);
  if (!r.ok()) return Response::fail(c.id, r.message());
  return Response::ok(c.id, r.value());
}

Response rollback(const ov::method::RollbackParams& p, const Ctx& c) {
  auto table = table_of(c.state);
  auto t = table ? table->take(p.txn_id, c.agent) : nullptr;
  if (!t) return Response::fail(c.id, unknown(p.txn_id));
  return Response::ok(c.id, true);
}

}  // namespace

bool is_txn_method(std::uint32_t ix) {
  switch (ix) {
    case Method::kBeginTxn: case Method::kTxnAddNode: case Method::kTxnRemoveNode: case Method::kTxnAddEdge:
    case Method::kTxnRemoveEdge: case Method::kTxnCas: case Method::kTxnAddEmbedding: case Method::kTxnBlobRef:
    case Method::kTxnAddMeasurement: case Method::kTxnAxiom: case Method::kTxnConstruct:
    case Method::kTxnPlanWriteback: case Method::kTxnMaterializeBelief: case Method::kCommit:
    case Method::kRollback:
      return true;
    default:
      return false;
  }
}

bool txn_runs_on_blocking_pool(std::uint32_t ix) {
  return ix == Method::kTxnPlanWriteback || ix == Method::kTxnMaterializeBelief || ix == Method::kCommit;
}

std::optional<Response> handle_txn_request(const Method& m, std::uint64_t id, const StateHandle& state,
                                           const std::optional<std::string>& agent,
                                           const std::string& request_graph) {
  if (!is_txn_method(m.index())) return std::nullopt;
  const Ctx c{id, state, agent.value_or(""), agent};
  switch (m.index()) {
    case Method::kBeginTxn: return begin(*m.if_BeginTxn(), c, request_graph);
    case Method::kTxnAddNode: {
      const auto* p = m.if_TxnAddNode();
      return stage_plain(p->txn_id, p->graph,
                         Method::make_AddNode({.node_id = p->node_id, .properties_msgpack = p->properties_msgpack}), c);
    }
    case Method::kTxnRemoveNode: {
      const auto* p = m.if_TxnRemoveNode();
      return stage_plain(p->txn_id, p->graph, Method::make_RemoveNode({.node_id = p->node_id}), c);
    }
    case Method::kTxnAddEdge: {
      const auto* p = m.if_TxnAddEdge();
      return stage_plain(p->txn_id, p->graph,
                         Method::make_AddEdge({.source_id = p->source_id, .target_id = p->target_id,
                                               .properties_msgpack = p->properties_msgpack}),
                         c);
    }
    case Method::kTxnRemoveEdge: {
      const auto* p = m.if_TxnRemoveEdge();
      return stage_plain(p->txn_id, p->graph,
                         Method::make_RemoveEdge({.source_id = p->source_id, .target_id = p->target_id}), c);
    }
    case Method::kTxnCas: {
      const auto* p = m.if_TxnCas();
      return stage_plain(p->txn_id, p->graph,
                         Method::make_CompareAndSetNodeFields({.node_id = p->node_id,
                                                               .conditions_msgpack = p->conditions_msgpack,
                                                               .updates_msgpack = p->updates_msgpack}),
                         c);
    }
    case Method::kTxnAddEmbedding: return add_embedding(*m.if_TxnAddEmbedding(), c);
    case Method::kTxnBlobRef: return blob_ref(*m.if_TxnBlobRef(), c);
    case Method::kTxnAddMeasurement: return add_measurement(*m.if_TxnAddMeasurement(), c);
    case Method::kTxnPlanWriteback: return plan_writeback(*m.if_TxnPlanWriteback(), c);
    case Method::kTxnMaterializeBelief: return materialize_belief(*m.if_TxnMaterializeBelief(), c);
    case Method::kCommit: return commit(*m.if_Commit(), c);
    case Method::kRollback: return rollback(*m.if_Rollback(), c);
    default: return Response::fail(id, "txn dispatch routing error");
  }
}

}  // namespace ov::server::txn
