#include "server/dispatch/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "ov/compute/finance/screen.hpp"
#include "ov/core/graph.hpp"
#include "ov/stream/metrics.hpp"
#include "ov/stream/recording.hpp"
#include "ov/stream/residency.hpp"
#include "ov/stream/slow_query.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/log.hpp"
#include "ov/util/text.hpp"
#include "server/access/access.hpp"
#include "server/config/auth.hpp"
#include "server/dispatch/access_admin.hpp"
#include "server/dispatch/admin_ops.hpp"
#include "server/dispatch/cancel_registry.hpp"
#include "server/dispatch/cdc_admin.hpp"
#include "server/dispatch/graph_lifecycle.hpp"
#include "server/dispatch/graph_reads.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/dispatch/key_value.hpp"
#include "server/dispatch/metrics.hpp"
#include "server/dispatch/resource_stats.hpp"
#include "server/dispatch/union_read.hpp"
#include "server/handlers/datascience/datascience.hpp"
#include "server/handlers/finance/finance.hpp"
#include "server/handlers/graph_ops/algorithms.hpp"
#include "server/handlers/graph_ops/similarity.hpp"
#include "server/handlers/graph_ops/whole_graph.hpp"
#include "server/handlers/timeseries/timeseries.hpp"
#include "server/blob/blob_requests.hpp"
#include "server/handlers/jobs/analytics_job.hpp"
#include "server/handlers/mining/request.hpp"
#include "server/handlers/query/surface.hpp"
#include "server/handlers/wasm_udf/wasm_udf.hpp"
#include "server/mutation/gateway.hpp"
#include "server/mutation/mining_ops.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/handlers/txn/handler.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Json;
using transport::Request;
using transport::Response;

namespace {

constexpr std::string_view kLogTarget = "orvane::server::dispatch";

// ---- replies
Response text(std::uint64_t id, std::string s) { return Response::ok(id, std::move(s)); }

Json health_json() {
  Json::Object o;
  o["mem_bytes"] = Json::uint(0);
  o["ops"] = Json::array({Json::string("ParseFiles"), Json::string("IndexRepository"), Json::string("ObserveScreen"),
                          Json::string("Discover")});
  o["status"] = Json::string("ok");
  o["uptime_s"] = Json::uint(0);
  o["version"] = Json::string(kServerVersion);
  return Json::object(std::move(o));
}

// One screen frame's graph records; they are returned, never stored. The
// reply is a plain JSON value, so no conversion can fail after the decode.
Response observe_screen(const ov::method::ObserveScreenParams& p, std::uint64_t id) {
  auto frame = ov::codec::from_msgpack<ov::compute::finance::ScreenFrame>(ov::codec::ByteView(p.obs_msgpack));
  if (!frame) return Response::fail(id, "Invalid obs_msgpack: " + frame.message());
  return Response::ok(id, ov::codec::json_of(ov::compute::finance::build_screen_observation(*frame)));
}

// ---- audit chain of the durable store
Response audit_verify(const StateHandle& state, const std::string& graph, std::uint64_t id) {
  auto backend = state->read([](const ServerState& s) { return s.backend; });
  auto* kvs = backend ? backend->as_kvs() : nullptr;
  if (!kvs) return Response::fail(id, "AuditVerify requires a durable kvs backend (no persist dir configured)");
  auto report = kvs->audit_verify(persistence::sanitize_file_component(graph));
  if (!report.ok()) return Response::fail(id, "AuditVerify error: " + report.message());
  std::string bytes = kvs_store::encode_audit_verify_report(report.value());
  return Response::ok(id, transport::Bytes(bytes.begin(), bytes.end()));
}

// ---- user functions: ids are process-wide, so while the policy holds
// identities only an admin may register (and so replace) one; calls keep
// their own scope.
Response user_function(const Method& m, const StateHandle& state, std::uint64_t id,
                       const std::optional<std::string>& agent) {
  if (m.index() == Method::kRegisterUdf) {
    const auto scope = ov::method::operation_descriptor(m.index()).scope;
    if (auto st = require_admin(state, agent, scope); !st.ok()) return Response::fail(id, st.message());
  }
  return *wasm_udf::handle(m, id, state);
}

// ---- graph operations: resolve the graph, offer the method to the
// mutation gateway, then to the terminal reads.
Response graph_op_reply(const Method& m, const StateHandle& state, const ResolvedGraph& resolved, std::uint64_t id,
                        const std::optional<std::string>& agent);

Response dispatch_graph_request(const Method& m, const StateHandle& state, const std::string& graph,
                                std::uint64_t id, const std::optional<std::string>& agent) {
  auto reg = registry_of(state);
  if (!reg) return Response::fail(id, kNoRegistry);
  auto resolved = reg->find(graph);
  if (!resolved) return Response::fail(id, graph_not_found(graph));
  const bool write = request_is_write(m);
  if (auto st = require_graph_access(state, agent, *resolved, write); !st.ok()) return Response::fail(id, st.message());
  ov::core::DoxalGraph& g = *resolved->graph;
  if (auto residency = state->read([](const ServerState& s) { return s.residency; }))
    residency->touch_graph(resolved->name);
  if (m.index() == Method::kAuditVerify) return audit_verify(state, resolved->name, id);
  if (m.index() == Method::kRegisterUdf || m.index() == Method::kRunUdf) return user_function(m, state, id, agent);
  ov::stream::count_graph_op(resolved->name);
  Response reply = graph_op_reply(m, state, *resolved, id, agent);
  if (write) {
    // The write tail: size gauges always, change marking on success.
    ov::stream::set_graph_size_gauges(resolved->name, g.node_count(), g.edge_count());
    // The mutation gateway publishes its own writes: a second change here
    // would outdate the reply cache's entry at once.
    if (!reply.error && !mutation::is_gateway_routed(m.index())) ov::core::mark_graph_changed(g);
  }
  return reply;
}

Response graph_op_reply(const Method& m, const StateHandle& state, const ResolvedGraph& resolved, std::uint64_t id,
                        const std::optional<std::string>& agent) {
  ov::core::DoxalGraph& g = *resolved.graph;

  if (mutation::is_gateway_routed(m.index())) {
    mutation::MutationCtx ctx = state->read([&](const ServerState& s) {
      mutation::MutationCtx c;
      c.id = id;
      c.graph = resolved.name;
      c.target = &g;
      c.write_gate = s.write_gate.get();
      c.backend = s.backend;
      c.durable_commit = s.authoritative;
      c.graph_handle = resolved.graph;
      c.graph_owner = resolved.owner;
      c.graph_type = resolved.type;
      c.agent_id = agent;
      c.state = state;
      c.coalescer = s.coalescer;
      c.reply_cache = s.reply_cache;
      c.mining = s.mining;
      return c;
    });
    // Mining without writeback only reads: no guard, no post-commit.
    if (auto r = mutation::run_mining_read(m, ctx)) return std::move(*r);
    if (auto r = mutation::dispatch_graph_op(m, ctx)) return std::move(*r);
  }

  if (auto r = mining::handle_mining_request(m, state, resolved, id, agent)) return std::move(*r);
  if (auto r = graph_ops::handle_graph_algorithm(m, state, resolved, id, agent)) return std::move(*r);
  if (auto r = graph_ops::handle_similarity(m, state, resolved, id, agent)) return std::move(*r);
  if (auto r = graph_ops::handle_whole_graph(m, state, resolved, id, agent)) return std::move(*r);
  if (auto r = query::try_handle_query({m, resolved, agent, id, state})) return std::move(*r);
  if (auto r = union_graph_read(m, id, state, agent)) return std::move(*r);
  if (auto r = terminal_graph_read(m, g, id)) return std::move(*r);
  return Response::fail(id, kNotAvailable);
}

// ---- multi-graph batch update
// [[graph name, operations bytes], ...]; operations as bin, str or an
// array of byte values.
ov::Result<std::vector<std::pair<std::string, ov::codec::Bytes>>> decode_text_bytes_pairs(ov::codec::ByteView in) {
  ov::codec::Reader r(in);
  OV_ASSIGN_OR_RETURN(std::uint32_t n, r.read_array_header());
  OV_TRY(r.enter());
  std::vector<std::pair<std::string, ov::codec::Bytes>> out;
  out.reserve(std::min<std::uint32_t>(n, 1024));
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(std::uint32_t two, r.read_array_header());
    if (two != 2) return ov::Error("invalid length " + std::to_string(two) + ", expected a tuple of size 2");
    OV_TRY(r.enter());
    OV_ASSIGN_OR_RETURN(std::string_view name, r.read_str());
    ov::codec::Bytes ops;
    OV_ASSIGN_OR_RETURN(std::uint8_t marker, r.peek_marker());
    auto fam = ov::codec::family_of(marker);
    if (fam == ov::codec::Family::Array) {
      OV_ASSIGN_OR_RETURN(std::uint32_t len, r.read_array_header());
      OV_TRY(r.enter());
      ops.reserve(std::min<std::uint32_t>(len, r.remaining()));
      for (std::uint32_t k = 0; k < len; ++k) {
        OV_ASSIGN_OR_RETURN(std::uint64_t b, r.read_uint("u8", 255));
        ops.push_back(std::uint8_t(b));
      }
      r.leave();
    } else {
      OV_ASSIGN_OR_RETURN(ov::codec::ByteView b, r.read_bin());
      ops.assign(b.begin(), b.end());
    }
    r.leave();
    out.emplace_back(std::string(name), std::move(ops));
  }
  r.leave();
  return out;
}

Response dispatch_graph_request(const Method& m, const StateHandle& state, const std::string& graph,
                                std::uint64_t id, const std::optional<std::string>& agent);

Response multi_graph_batch(const ov::method::MultiGraphBatchUpdateParams& p, const StateHandle& state,
                           std::uint64_t id, const std::optional<std::string>& agent) {
  auto batches = decode_text_bytes_pairs(ov::codec::ByteView(p.batches_msgpack.data(), p.batches_msgpack.size()));
  if (!batches.ok()) return Response::fail(id, "Invalid batches_msgpack: " + batches.message());
  Json::Object errors, results;
  // Each batch commits or fails by itself; nothing is atomic across graphs.
  for (auto& [name, ops] : batches.value()) {
    Response r = dispatch_graph_request(Method::make_BatchUpdate({.operations_msgpack = std::move(ops)}), state,
                                        name, id, agent);
    if (r.error) {
      errors[name] = Json::string(*r.error);
    } else if (r.result && std::holds_alternative<Json>(*r.result)) {
      results[name] = std::get<Json>(std::move(*r.result));
    } else {
      results[name] = Json::null();
    }
  }
  Json::Object o;
  o["errors"] = Json::object(std::move(errors));
  o["results"] = Json::object(std::move(results));
  return Response::ok(id, Json::object(std::move(o)));
}

Response apply_multisig(const ov::method::ApplyMultisigMutationParams& p, std::uint64_t id, const StateHandle& state,
                        const std::string& graph, const std::optional<std::string>& agent) {
  // Only distinct, non-empty signatures count towards the threshold.
  std::set<std::string_view> distinct;
  for (const auto& sig : p.signatures)
    if (!sig.empty()) distinct.insert(sig);
  if (distinct.size() < p.threshold)
    return Response::fail(id, "Insufficient signatures: " + std::to_string(distinct.size()) + " < " +
                                  std::to_string(p.threshold));
  return dispatch_graph_request(Method::make_ApplyMutation({.event_type = p.mutation_type, .query = p.query}), state,
                                graph, id, agent);
}

// The key-value surface and the channels are checked like a graph operation
// on the request's graph.
std::optional<Response> kv_access(const Method& m, std::uint64_t id, const StateHandle& state,
                                  const std::string& graph, const std::optional<std::string>& agent) {
  auto reg = registry_of(state);
  if (!reg || !policy_has_identities(state)) return std::nullopt;
  auto resolved = reg->find(graph);
  if (!resolved) return Response::fail(id, graph_not_found(graph));
  if (auto st = require_graph_access(state, agent, *resolved, request_is_write(m)); !st.ok())
    return Response::fail(id, st.message());
  return std::nullopt;
}

}  // namespace

bool request_is_write(const Method& m) {
  OperationFacts facts;
  facts.method = ov::method::method_name(m.index());
  std::string algorithm;
  if (const auto* p = m.if_Sql()) {
    facts.text = p->query;
  } else if (const auto* p = m.if_CypherQuery()) {
    facts.text = p->query;
  } else if (const auto* p = m.if_GraphQl()) {
    facts.text = p->query;
  } else if (ov::method::operation_descriptor(m).write_rule == ov::method::WriteRule::Writeback) {
    facts.writeback = ov::method::param_flag(m, "writeback");
    if (auto a = ov::method::param_name(m, "algorithm")) {
      algorithm = ov::util::ascii_lower(*a);
      facts.algorithm = algorithm;
    }
  }
  return is_write_request(facts);
}

namespace {
// The query view the slow-query log reads; Other for every non-query.
ov::stream::QueryRequestView query_view(const Method& m) {
  using Q = ov::stream::QueryOp;
  ov::stream::QueryRequestView v;
  if (const auto* p = m.if_Sql()) v = {Q::Sql, p->query, 0};
  else if (const auto* p = m.if_CypherQuery()) v = {Q::CypherQuery, p->query, 0};
  else if (const auto* p = m.if_GraphQl()) v = {Q::GraphQl, p->query, 0};
  else if (m.if_UnifiedQuery()) v = {Q::UnifiedQuery, {}, 0};
  else if (const auto* p = m.if_UnifiedQueryText()) v = {Q::UnifiedQueryText, p->text, 0};
  else if (const auto* p = m.if_Sparql()) v = {Q::Sparql, p->query, 0};
  return v;
}
}  // namespace

namespace {
// Times and counts the request around `run` (which may consume it), and
// reports a slow query.
template <class Run>
Response accounted(const Request& req, Run&& run) {
  const std::uint32_t ix = req.method.index();
  auto slow = ov::stream::slow_query_descriptor(query_view(req.method));
  const auto start = std::chrono::steady_clock::now();
  Response r = run();
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
  const double secs = std::chrono::duration<double>(elapsed).count();
  const std::string_view label = ov::method::method_name(ix);
  requests_total().inc(label);
  request_duration_seconds().observe(label, secs);
  if (slow) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    ov::stream::record_slow_query(*slow, std::uint64_t(whole.count()), std::uint32_t(nanos.count()));
  }
  return r;
}

Response route_request(Request req, const StateHandle& state, const std::optional<std::string>& agent);
}  // namespace

Response dispatch_request(Request req, const StateHandle& state) {
  return accounted(req, [&] { return dispatch_method(std::move(req), state); });
}

Response dispatch_authenticated(Request req, std::optional<std::string> agent, const StateHandle& state) {
  return accounted(req, [&] { return route_request(std::move(req), state, agent); });
}

Response dispatch_method(Request req, const StateHandle& state) {
  const std::uint64_t id = req.id;
  const std::uint32_t ix = req.method.index();

  // Authentication.
  AuthSubject subject;
  subject.id = id;
  subject.graph = req.graph;
  subject.auth_token = req.auth_token;
  subject.agent_id = &req.agent_id;
  subject.method_name = ov::method::method_name(ix);
  subject.params_digest_hex = [&req] {
    auto bytes = ov::method::method_msgpack_bytes(req.method);
    auto digest = ov::util::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  };
  // Verified under the state's read guard; the agent is the identity that
  // access checks may rely on.
  std::optional<std::string> agent;
  auto verified = state->read([&](const ServerState& s) -> ov::Status {
    OV_TRY(verify_request_auth(s.auth_secret, subject, *s.auth_nonces));
    agent = trusted_agent(s.auth_secret, subject);
    return {};
  });
  if (!verified.ok()) {
    auth_failures_total().inc();
    return Response::fail(id, verified.message());
  }
  return route_request(std::move(req), state, agent);
}

namespace {
Response route_request(Request req, const StateHandle& state, const std::optional<std::string>& agent) {
  const std::uint64_t id = req.id;
  const std::uint32_t ix = req.method.index();
  // Admin gate.
  const auto scope = ov::method::operation_descriptor(ix).scope;
  if (ov::method::is_admin_scope(scope)) {
    if (auto st = require_admin(state, agent, scope); !st.ok()) return Response::fail(id, st.message());
  }

  const Method& m = req.method;
  if (ov::method::operation_descriptor(ix).unbuilt) return Response::fail(id, kNotAvailable);
  if (auto r = handle_streaming_admin(m, id, state, agent)) return std::move(*r);
  if (auto r = txn::handle_txn_request(m, id, state, agent, req.graph)) return std::move(*r);
  if (is_shard_admin_op(ix)) return handle_admin_request(m, id, state, agent);
  // Pure computations on the request's numbers: no graph is consulted.
  if (auto r = finance::handle_finance(id, m)) return std::move(*r);
  if (auto r = datascience::handle_datascience(id, m)) return std::move(*r);
  if (auto r = timeseries::handle_timeseries(m, id, state, req.graph, agent)) return std::move(*r);
  if (auto r = blob::handle_blob(m, id, state, req.graph, agent)) return std::move(*r);
  switch (ix) {
    case Method::kPing:
      return text(id, "pong");
    case Method::kHealth:
      return Response::ok(id, health_json());
    case Method::kShutdown:
      ov::log::info(kLogTarget, "Shutdown requested via protocol");
      return text(id, "shutting_down");
    case Method::kCheckpoint: {
      ov::log::info(kLogTarget, "Checkpoint requested");
      auto backend = state->read([](const ServerState& s) { return s.backend; });
      if (!backend) return text(id, "checkpoint_complete:0");
      auto r = run_checkpoint(backend, state);
      if (!r.ok()) return Response::fail(id, r.message());
      return text(id, "checkpoint_complete:" + std::to_string(r.value()));
    }
    case Method::kCancelRequest:
      return Response::ok(id, state->read([](const ServerState& s) { return s.cancels; })
                                  ->cancel_own(m.if_CancelRequest()->target_req_id, agent));
    case Method::kResourceStats:
      return resource_stats(id, state);
    case Method::kPlacementRoute: {
      Json::Object o;
      o["explicit"] = Json::boolean(false);
      return Response::ok(id, Json::object(std::move(o)));
    }
    case Method::kCreateGraph:
      return create_graph(*m.if_CreateGraph(), id, state, agent);
    case Method::kDeleteGraph:
      return delete_graph(*m.if_DeleteGraph(), id, state, agent);
    case Method::kListGraphs:
      return list_graphs(id, state);
    case Method::kMultiGraphBatchUpdate:
      return multi_graph_batch(*m.if_MultiGraphBatchUpdate(), state, id, agent);
    case Method::kKvGet:
    case Method::kKvPut:
    case Method::kKvDelete:
    case Method::kKvScan:
    case Method::kKvCas:
      if (auto st = kv_access(m, id, state, req.graph, agent)) return std::move(*st);
      return kv_dispatch(m, id, state);
    case Method::kCreateChannel:
    case Method::kJoinChannel:
    case Method::kLeaveChannel:
    case Method::kCloseChannel:
    case Method::kSendMessage:
    case Method::kGetChannelMessages:
    case Method::kListChannels:
    case Method::kGetChannelMembers: {
      auto reg = registry_of(state);
      if (!reg) return Response::fail(id, kNoRegistry);
      if (auto st = kv_access(m, id, state, req.graph, agent)) return std::move(*st);
      return reg->channels().handle(m, id);
    }
    case Method::kAnalyticsJob:
      return jobs::handle_analytics_job(*m.if_AnalyticsJob(), state, id, agent);
    case Method::kObserveScreen:
      return observe_screen(*m.if_ObserveScreen(), id);
    case Method::kRegisterIdentity:
      return register_identity(*m.if_RegisterIdentity(), id, state);
    case Method::kRbacAdmin:
      return rbac_admin(*m.if_RbacAdmin(), id, state);
    case Method::kApplyMultisigMutation:
      return apply_multisig(*m.if_ApplyMultisigMutation(), id, state, req.graph, agent);
    default:
      return dispatch_graph_request(m, state, req.graph, id, agent);
  }
}
}  // namespace

}  // namespace ov::server::dispatch
