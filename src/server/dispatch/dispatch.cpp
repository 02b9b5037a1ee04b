#include "server/dispatch/dispatch.hpp"
#include "ov/util/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <mutex>
#include <unordered_map>

#include "ov/compute/finance/screen.hpp"
#include "ov/core/graph.hpp"
#include "persist/coalescer.hpp"
#include "ov/stream/budget.hpp"
#include "ov/stream/recording.hpp"
#include "ov/stream/residency.hpp"
#include "ov/stream/slow_query.hpp"
#include "ov/stream/metrics.hpp"
#include "platform/platform.hpp"
#include "server/config/settings.hpp"
#include "server/config/startup_settings.hpp"
#include "ov/stores/kv.hpp"
#include "ov/text/cancel.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/log.hpp"
#include "server/access/access.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/config/auth.hpp"
#include "server/dispatch/admin_ops.hpp"
#include "server/dispatch/graph_reads.hpp"
#include "server/dispatch/unified_query.hpp"
#include "server/dispatch/cdc_admin.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/dispatch/metrics.hpp"
#include "server/dispatch/union_read.hpp"
#include "server/handlers/wasm_udf/wasm_udf.hpp"
#include "server/mutation/gateway.hpp"
#include "server/mutation/mining_ops.hpp"
#include "server/config/settings_table.hpp"
#include "server/config/component_options.hpp"
#include "server/handlers/query/surface.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Json;
using transport::Request;
using transport::Response;

namespace {

constexpr std::string_view kLogTarget = "orvane::server::dispatch";

// ---- cancellation owners: request id -> agent that registered the work
std::mutex g_owner_mu;
std::unordered_map<std::uint64_t, std::optional<std::string>> g_owners;

bool cancel_own_request(std::uint64_t target, const std::optional<std::string>& caller) {
  {
    std::lock_guard g(g_owner_mu);
    auto it = g_owners.find(target);
    if (it == g_owners.end()) return false;
    if (it->second.value_or("") != caller.value_or("")) return false;
  }
  return ov::text::cancel_request(target);
}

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

ov::core::registry::GraphType core_type(ov::method::GraphType t) {
  using G = ov::core::registry::GraphType;
  switch (t) {
    case ov::method::GraphType::Agent: return G::Agent;
    case ov::method::GraphType::Team: return G::Team;
    case ov::method::GraphType::Commons: return G::Commons;
    default: return G::Global;
  }
}

// One screen frame's graph records; they are returned, never stored. The
// reply is a plain JSON value, so no conversion can fail after the decode.
Response observe_screen(const ov::method::ObserveScreenParams& p, std::uint64_t id) {
  auto frame = ov::codec::from_msgpack<ov::compute::finance::ScreenFrame>(ov::codec::ByteView(p.obs_msgpack));
  if (!frame) return Response::fail(id, "Invalid obs_msgpack: " + frame.message());
  return Response::ok(id, ov::codec::json_of(ov::compute::finance::build_screen_observation(*frame)));
}

std::string not_found(std::string_view graph) { return "Graph '" + std::string(graph) + "' not found"; }
constexpr const char* kNoRegistry = "graph registry not available in this server build";

// The backend, when the server started lazily (graphs catalogued, not
// loaded): creations and deletions are then told to the durable store.
// Graph creation and deletion always reach the durable store (not only
// under lazy start-up): otherwise a graph known only from its log comes
// back under its file key with the default type, and a deleted graph
// comes back at the next start.
persistence::BackendHandle lifecycle_backend(const StateHandle& state) {
  return state->read([](const ServerState& s) { return s.backend; });
}

// ---- graph lifecycle
Response create_graph(const ov::method::CreateGraphParams& p, std::uint64_t id, const StateHandle& state,
                      const std::optional<std::string>& agent) {
  auto reg = registry_of(state);
  if (!reg) return Response::fail(id, kNoRegistry);
  std::optional<std::string> owner;
  if (agent && !agent->empty()) owner = agent;
  auto st = reg->create(p.graph_name, core_type(p.graph_type), std::move(owner));
  if (!st.ok()) return Response::fail(id, st.message());
  ov::stream::set_graph_size_gauges(p.graph_name, 0, 0);
  if (auto backend = lifecycle_backend(state)) {
    auto reg_st = backend->register_graph(backend->graph_key_for(p.graph_name), p.graph_name,
                                          core_type(p.graph_type));
    if (!reg_st.ok()) {
      // Not created: a graph the store does not know would be gone at the
      // next start, while writes to it were acknowledged.
      (void)reg->remove(p.graph_name);
      return Response::fail(id, "durable graph registration failed: " + reg_st.message());
    }
  }
  Json::Object o;
  o["created"] = Json::string(p.graph_name);
  return Response::ok(id, Json::object(std::move(o)));
}

Response delete_graph(const ov::method::DeleteGraphParams& p, std::uint64_t id, const StateHandle& state,
                      const std::optional<std::string>& agent) {
  auto reg = registry_of(state);
  if (!reg) return Response::fail(id, kNoRegistry);
  if (policy_has_identities(state)) {
    if (auto entry = reg->find(p.graph_name)) {
      if (auto st = require_graph_access(state, agent, *entry, true); !st.ok()) return Response::fail(id, st.message());
    }
  }
  auto st = reg->remove(p.graph_name);
  if (!st.ok()) return Response::fail(id, st.message());
  // Its series leave the exposition and its name frees a graph label value.
  ov::stream::forget_graph_metrics(p.graph_name);
  if (auto residency = state->read([](const ServerState& s) { return s.residency; }))
    residency->forget_graph(p.graph_name);
  // The deleted graph's writer applies what it holds and ends.
  if (auto coalescer = state->read([](const ServerState& s) { return s.coalescer; }))
    coalescer->remove_writer(p.graph_name);
  if (auto backend = lifecycle_backend(state)) {
    // The store's own key: names that sanitize alike must not purge each other.
    auto purged = backend->purge_graph(backend->graph_key_for(p.graph_name));
    if (!purged.ok()) return Response::fail(id, "durable graph purge failed: " + purged.message());
  }
  Json::Object o;
  o["deleted"] = Json::string(p.graph_name);
  return Response::ok(id, Json::object(std::move(o)));
}

Response list_graphs(std::uint64_t id, const StateHandle& state) {
  auto reg = registry_of(state);
  if (!reg) return Response::ok(id, Json::array());
  auto parsed = ov::codec::parse_json_text(reg->list_json());
  if (!parsed.ok()) return Response::fail(id, "ListGraphs serialization: " + parsed.message());
  return Response::ok(id, std::move(parsed).value());
}

// ---- key-value surface
std::string_view sv(const std::vector<std::uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
transport::Bytes to_bytes(std::string_view s) { return transport::Bytes(s.begin(), s.end()); }

Response kv_dispatch(const Method& m, std::uint64_t id, const StateHandle& state) {
  auto kv = state->read([](const ServerState& s) { return s.kv; });
  if (!kv || !kv->valid()) return Response::fail(id, "KV surface not available (no kv store configured)");
  const auto& store = *kv;
  switch (m.index()) {
    case Method::kKvGet: {
      const auto* p = m.if_KvGet();
      auto r = ov::stores::kv_get(store, p->namespace_, p->key);
      if (!r.ok()) return Response::fail(id, "KvGet error: " + r.message());
      if (!r.value()) return Response::ok(id, Json::null());
      return Response::ok(id, to_bytes(*r.value()));
    }
    case Method::kKvPut: {
      const auto* p = m.if_KvPut();
      auto r = ov::stores::kv_put(store, p->namespace_, p->key, std::string(sv(p->value)));
      if (!r.ok()) return Response::fail(id, "KvPut error: " + r.message());
      return text(id, "ok");
    }
    case Method::kKvDelete: {
      const auto* p = m.if_KvDelete();
      auto r = ov::stores::kv_delete_keys(store, p->namespace_, p->key);
      if (!r.ok()) return Response::fail(id, "KvDelete error: " + r.message());
      return Response::ok(id, r.value());
    }
    case Method::kKvScan: {
      const auto* p = m.if_KvScan();
      auto r = ov::stores::kv_scan_prefix(store, p->namespace_, p->prefix, p->limit);
      if (!r.ok()) return Response::fail(id, "KvScan error: " + r.message());
      ov::codec::Writer w;
      w.write_array_header(r.value().size());
      for (const auto& [k, v] : r.value()) {
        w.write_array_header(2);
        w.write_str(k);
        w.write_bin(std::string_view(v));
      }
      if (!w.ok()) return Response::ok(id, transport::Bytes{});
      return Response::ok(id, w.take());
    }
    case Method::kKvCas: {
      const auto* p = m.if_KvCas();
      std::optional<std::string_view> expected;
      if (p->expected) expected = sv(*p->expected);
      std::optional<std::string> next;
      if (p->new_) next = std::string(sv(*p->new_));
      auto r = ov::stores::kv_compare_and_set(store, p->namespace_, p->key, expected, std::move(next));
      if (!r.ok()) return Response::fail(id, "KvCas error: " + r.message());
      return Response::ok(id, r.value());
    }
    default:
      return Response::fail(id, "kv dispatch routing error");
  }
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
  if (!resolved) return Response::fail(id, not_found(graph));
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
      return c;
    });
    // Mining without writeback only reads: no guard, no post-commit.
    if (auto r = mutation::run_mining_read(m, ctx)) return std::move(*r);
    if (auto r = mutation::dispatch_graph_op(m, ctx)) return std::move(*r);
  }

  if (auto r = query::try_handle_query({m, resolved, agent, id, state})) return std::move(*r);
  if (auto r = union_graph_read(m, id, state, agent)) return std::move(*r);
  if (auto r = terminal_graph_read(m, g, id)) return std::move(*r);
  if (auto r = unified_query_read(m, state, resolved, id, agent)) return std::move(*r);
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

// ---- identities, roles and grants
namespace reg_ns = ov::core::registry;

reg_ns::AgentRole core_role(const ov::method::AgentRole& r) {
  reg_ns::AgentRole out;
  switch (r.index()) {
    case ov::method::AgentRole::kSystem: out.kind = reg_ns::AgentRole::Kind::System; break;
    case ov::method::AgentRole::kManager:
      out.kind = reg_ns::AgentRole::Kind::Manager;
      out.subordinates = r.if_Manager()->subordinates;
      break;
    default: out.kind = reg_ns::AgentRole::Kind::Agent; break;
  }
  return out;
}

ov::types::ResourceSelector core_selector(const ov::method::ResourceSelector& s) {
  switch (s.index()) {
    case ov::method::ResourceSelector::kPattern: return ov::types::ResourceSelector::pattern(*s.if_Pattern());
    case ov::method::ResourceSelector::kLabel: return ov::types::ResourceSelector::label(*s.if_Label());
    case ov::method::ResourceSelector::kGraph: return ov::types::ResourceSelector::graph(*s.if_Graph());
    default: return ov::types::ResourceSelector::all();
  }
}

ov::core::Grant core_grant(const ov::method::Grant& g) {
  ov::core::Grant out;
  out.role = g.role;
  out.resource = core_selector(g.resource);
  out.action = g.action == ov::method::RbacAction::Write   ? ov::core::RbacAction::Write
               : g.action == ov::method::RbacAction::Admin ? ov::core::RbacAction::Admin
                                                           : ov::core::RbacAction::Read;
  out.effect = g.effect == ov::method::GrantEffect::Deny ? ov::core::GrantEffect::Deny : ov::core::GrantEffect::Allow;
  return out;
}

Json grant_json(const ov::core::Grant& g) {
  using K = ov::types::ResourceSelector::Kind;
  Json::Object o;
  o["action"] = Json::string(g.action == ov::core::RbacAction::Write   ? "Write"
                             : g.action == ov::core::RbacAction::Admin ? "Admin"
                                                                       : "Read");
  o["effect"] = Json::string(g.effect == ov::core::GrantEffect::Allow ? "Allow" : "Deny");
  if (g.resource.kind == K::All) {
    o["resource"] = Json::string("All");
  } else {
    const char* k = g.resource.kind == K::Pattern ? "Pattern" : g.resource.kind == K::Label ? "Label" : "Graph";
    Json::Object sel;
    sel[k] = Json::string(g.resource.text);
    o["resource"] = Json::object(std::move(sel));
  }
  o["role"] = Json::string(g.role);
  return Json::object(std::move(o));
}

std::string persist_failed(const ov::Status& st) { return "failed to persist access policy: " + st.message(); }

Response register_identity(const ov::method::RegisterIdentityParams& p, std::uint64_t id, const StateHandle& state) {
  std::string role = std::string(p.role.index() == ov::method::AgentRole::kSystem    ? "System"
                                 : p.role.index() == ov::method::AgentRole::kManager ? "Manager"
                                                                                      : "Agent");
  if (const auto* mgr = p.role.if_Manager()) {
    role += "[";
    for (std::size_t i = 0; i < mgr->subordinates.size(); ++i) role += (i ? ", " : "") + mgr->subordinates[i];
    role += "]";
  }
  // The signature is credential material: it never reaches the log.
  ov::log::info(kLogTarget, "RegisterIdentity: agent_id={}, role={}, signature=<redacted>", p.agent_id, role);
  reg_ns::AgentIdentity identity{p.agent_id, core_role(p.role), p.teams, p.roles};
  auto st = state->write([&](ServerState& s) { return s.rbac.upsert_identity(std::move(identity)); });
  if (!st.ok()) return Response::fail(id, persist_failed(st));
  return text(id, "registered");
}

Response rbac_admin(const ov::method::RbacAdminParams& p, std::uint64_t id, const StateHandle& state) {
  const auto& op = p.op;
  switch (op.index()) {
    case ov::method::RbacAdminOp::kAddRole: {
      ov::core::Role role{op.if_AddRole()->name, op.if_AddRole()->parents};
      auto st = state->write([&](ServerState& s) { return s.rbac.add_role(std::move(role)); });
      if (!st.ok()) return Response::fail(id, persist_failed(st));
      return text(id, "role_added");
    }
    case ov::method::RbacAdminOp::kRemoveRole: {
      auto st = state->write([&](ServerState& s) { return s.rbac.remove_role(*op.if_RemoveRole()); });
      if (!st.ok()) return Response::fail(id, persist_failed(st));
      return text(id, "role_removed");
    }
    case ov::method::RbacAdminOp::kAddGrant: {
      auto st = state->write([&](ServerState& s) { return s.rbac.add_grant(core_grant(*op.if_AddGrant())); });
      if (!st.ok()) return Response::fail(id, persist_failed(st));
      return text(id, "grant_added");
    }
    case ov::method::RbacAdminOp::kRemoveGrant: {
      auto r = state->write([&](ServerState& s) { return s.rbac.remove_grant(core_grant(*op.if_RemoveGrant())); });
      if (!r.ok()) return Response::fail(id, "failed to persist access policy: " + r.message());
      Json::Object o;
      o["removed"] = Json::boolean(r.value());
      return Response::ok(id, Json::object(std::move(o)));
    }
    default: {
      Json list = state->read([](const ServerState& s) {
        const reg_ns::RbacPolicyState& pol = s.rbac;
        Json::Array grants, roles;
        for (const auto& g : pol.grants) grants.push_back(grant_json(g));
        for (const auto& [name, r] : pol.roles) {
          Json::Array parents;
          for (const auto& par : r.parents) parents.push_back(Json::string(par));
          Json::Object ro;
          ro["name"] = Json::string(r.name);
          ro["parents"] = Json::array(std::move(parents));
          roles.push_back(Json::object(std::move(ro)));
        }
        Json::Object o;
        o["grants"] = Json::array(std::move(grants));
        o["roles"] = Json::array(std::move(roles));
        return Json::object(std::move(o));
      });
      return Response::ok(id, std::move(list));
    }
  }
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

Response kv_dispatch(const Method& m, std::uint64_t id, const StateHandle& state);

// The key-value surface and the channels are checked like a graph operation
// on the request's graph.
std::optional<Response> kv_access(const Method& m, std::uint64_t id, const StateHandle& state,
                                  const std::string& graph, const std::optional<std::string>& agent) {
  auto reg = registry_of(state);
  if (!reg || !policy_has_identities(state)) return std::nullopt;
  auto resolved = reg->find(graph);
  if (!resolved) return Response::fail(id, not_found(graph));
  if (auto st = require_graph_access(state, agent, *resolved, request_is_write(m)); !st.ok())
    return Response::fail(id, st.message());
  return std::nullopt;
}

// ---- ResourceStats
std::uint64_t inflight_limit() {
  if (auto v = setting_text("ORVANE_MAX_INFLIGHT")) {
    if (auto n = ov::util::parse_unsigned_decimal(*v); n && *n > 0) return *n;
  }
  return std::clamp<std::uint64_t>(64ull * ov::platform::processor_count(), 256, 8192);
}

Response resource_stats(std::uint64_t id, const StateHandle& state) {
  const auto budget = ov::stream::load_budget_config(budget_inputs());
  auto [entries, free_permits] = state->read([](const ServerState& s) {
    std::vector<GraphEntryRef> e = s.registry ? s.registry->collect_graph_entries() : std::vector<GraphEntryRef>{};
    return std::make_pair(std::move(e), s.inflight ? s.inflight->available() : std::uint64_t(0));
  });
  const std::uint64_t limit = inflight_limit();
  struct GraphRow {
    std::string name, tenant;
    std::uint64_t nodes = 0, edges = 0, memory = 0;
    bool hibernated = false;
  };
  struct TenantRow {
    std::string tenant;
    std::uint64_t edges = 0, graphs = 0, hibernated = 0, memory = 0, nodes = 0, resident = 0;
  };
  std::vector<GraphRow> graphs;
  std::vector<TenantRow> tenants;
  std::uint64_t total_nodes = 0, total_edges = 0, total_memory = 0, hibernated = 0, resident = 0;
  for (const auto& e : entries) {
    if (!e.graph) continue;
    GraphRow row;
    row.name = e.name;
    row.tenant = e.name.substr(0, e.name.find(':'));
    row.nodes = e.graph->node_count();
    row.edges = e.graph->edge_count();
    row.memory = e.graph->estimated_memory_bytes();
    row.hibernated = ov::stream::is_graph_hibernated(e.name);
    ov::stream::graph_memory_bytes_metric().set(ov::stream::graph_metric_label(e.name), std::int64_t(row.memory));
    total_nodes += row.nodes;
    total_edges += row.edges;
    total_memory += row.memory;
    (row.hibernated ? hibernated : resident) += 1;
    auto it = std::find_if(tenants.begin(), tenants.end(), [&](const TenantRow& t) { return t.tenant == row.tenant; });
    if (it == tenants.end()) it = tenants.insert(tenants.end(), TenantRow{row.tenant});
    it->edges += row.edges;
    it->graphs += 1;
    it->memory += row.memory;
    it->nodes += row.nodes;
    (row.hibernated ? it->hibernated : it->resident) += 1;
    graphs.push_back(std::move(row));
  }
  std::stable_sort(graphs.begin(), graphs.end(), [](const GraphRow& a, const GraphRow& b) { return a.memory > b.memory; });
  std::stable_sort(tenants.begin(), tenants.end(),
                   [](const TenantRow& a, const TenantRow& b) { return a.memory > b.memory; });
  Json::Array garr, tarr;
  for (const auto& g : graphs) {
    Json::Object o;
    o["edges"] = Json::uint(g.edges);
    o["graph"] = Json::string(g.name);
    o["hibernated"] = Json::boolean(g.hibernated);
    o["memory_bytes"] = Json::uint(g.memory);
    o["nodes"] = Json::uint(g.nodes);
    o["tenant"] = Json::string(g.tenant);
    garr.push_back(Json::object(std::move(o)));
  }
  for (const auto& t : tenants) {
    Json::Object o;
    o["budget_bytes"] = Json::uint(budget.tenant_budget_bytes);
    o["edges"] = Json::uint(t.edges);
    o["graphs"] = Json::uint(t.graphs);
    o["hibernated_graphs"] = Json::uint(t.hibernated);
    o["memory_bytes"] = Json::uint(t.memory);
    o["nodes"] = Json::uint(t.nodes);
    o["over_budget"] = Json::boolean(budget.tenant_budget_bytes != 0 && t.memory > budget.tenant_budget_bytes);
    o["resident_graphs"] = Json::uint(t.resident);
    o["tenant"] = Json::string(t.tenant);
    tarr.push_back(Json::object(std::move(o)));
  }
  Json::Object o;
  o["budget_evictions_total"] = Json::uint(ov::stream::budget_evictions_total());
  o["budget_hibernations_total"] = Json::uint(ov::stream::budget_hibernations_total());
  o["global_ceiling_bytes"] = Json::uint(budget.global_ceiling_bytes);
  o["graph_count"] = Json::uint(entries.size());
  o["graphs"] = Json::array(std::move(garr));
  o["hibernated_graphs"] = Json::uint(hibernated);
  o["in_flight"] = Json::uint(free_permits >= limit ? 0 : limit - free_permits);
  o["inflight_permits_available"] = Json::uint(free_permits);
  o["process_rss_bytes"] = Json::uint(ov::stream::peak_resident_bytes());
  o["resident_graphs"] = Json::uint(resident);
  o["tenant_count"] = Json::uint(tarr.size());
  o["tenants"] = Json::array(std::move(tarr));
  o["total_edges"] = Json::uint(total_edges);
  o["total_memory_bytes"] = Json::uint(total_memory);
  o["total_nodes"] = Json::uint(total_nodes);
  return Response::ok(id, Json::object(std::move(o)));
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

CancellableScope::CancellableScope(std::uint64_t request_id, std::optional<std::string> agent,
                                   std::shared_ptr<ov::text::CancelToken> token)
    : id_(request_id) {
  {
    std::lock_guard g(g_owner_mu);
    g_owners[request_id] = std::move(agent);
  }
  ov::text::register_cancel_token(request_id, std::move(token));
}

CancellableScope::~CancellableScope() {
  ov::text::unregister_cancel_token(id_);
  std::lock_guard g(g_owner_mu);
  g_owners.erase(id_);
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
    OV_TRY(verify_request_auth(s.auth_secret, subject));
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
  if (is_shard_admin_op(ix)) return handle_admin_request(m, id, state, agent);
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
      return Response::ok(id, cancel_own_request(m.if_CancelRequest()->target_req_id, agent));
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
