#include "server/dispatch/cdc_admin.hpp"

#include <chrono>
#include <limits>

#include "ov/core/graph.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/services/change_capture.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Response;

namespace {

std::shared_ptr<ChangeCaptureHub> require_streaming(const StateHandle& state) {
  return state->read([](const ServerState& s) { return s.cdc; });
}

Response bytes_reply(std::uint64_t id, CdcBytes b) { return Response::ok(id, transport::Bytes(std::move(b))); }

// A graph's change records carry its node and edge properties, so reading
// them (or registering anything that observes them) needs Read access to
// that graph, as every other read of it does. A name the registry does not
// hold exposes nothing and is not checked.
std::optional<Response> check_read(const StateHandle& state, const std::optional<std::string>& agent,
                                   const std::string& graph, std::uint64_t id) {
  if (!policy_has_identities(state)) return std::nullopt;
  auto reg = registry_of(state);
  if (!reg) return std::nullopt;
  std::optional<ResolvedGraph> entry;
  reg->with_registry_read([&](const ov::core::registry::GraphRegistry& r) {
    if (const auto* e = r.get_graph_entry(graph))
      entry = ResolvedGraph{e->name, e->owner, e->graph_type, e->graph};
    else if (auto c = r.get_catalog_entry(graph))  // catalogued, not resident (its window may hold changes)
      entry = ResolvedGraph{c->name, c->owner, c->graph_type, nullptr};
  });
  if (!entry) return std::nullopt;
  if (auto st = require_graph_access(state, agent, *entry, false); !st.ok()) return Response::fail(id, st.message());
  return std::nullopt;
}

// The loaded graph of that name, or null (not loaded or no registry).
std::shared_ptr<ov::core::DoxalGraph> loaded_graph(const StateHandle& state, const std::string& name) {
  auto reg = registry_of(state);
  if (!reg) return nullptr;
  std::shared_ptr<ov::core::DoxalGraph> g;
  reg->with_registry_read([&](const ov::core::registry::GraphRegistry& r) {
    if (const auto* e = r.get_graph_entry(name)) g = e->graph;
  });
  return g;
}

double initial_value(const StateHandle& state, const ContinuousQuerySpec& spec) {
  auto g = loaded_graph(state, spec.graph);
  if (!g) return 0;
  auto nodes = spec.label.empty() ? g->list_nodes() : g->nodes_with_label(spec.label, 0);
  if (spec.agg == ContinuousQuerySpec::Agg::Count) return double(nodes.size());
  double sum = 0;
  for (const auto& [id, props] : nodes) sum += cdc_numeric_property(props, spec.field);
  return sum;
}

}  // namespace

bool is_streaming_admin(std::uint32_t ix) {
  switch (ix) {
    case Method::kCdcRead: case Method::kRegisterContinuousQuery: case Method::kReadContinuousQuery:
    case Method::kDropContinuousQuery: case Method::kWatch: case Method::kRegisterTrigger:
    case Method::kDropTrigger: case Method::kListTriggers: case Method::kFiredTriggers:
      return true;
    default:
      return false;
  }
}

std::optional<Response> handle_streaming_admin(const Method& m, std::uint64_t id, const StateHandle& state,
                                               const std::optional<std::string>& agent) {
  if (!is_streaming_admin(m.index())) return std::nullopt;

  // The spec is decoded and the initial value computed before the hub is
  // looked for, so a malformed spec reports its own error everywhere.
  if (const auto* p = m.if_RegisterContinuousQuery()) {
    auto spec = decode_continuous_query_spec(ov::codec::ByteView(p->spec_msgpack.data(), p->spec_msgpack.size()));
    if (!spec.ok()) return Response::fail(id, "invalid spec_msgpack: " + spec.message());
    if (auto denied = check_read(state, agent, spec.value().graph, id)) return denied;
    const double initial = initial_value(state, spec.value());
    auto hub = require_streaming(state);
    if (!hub) return Response::fail(id, kStreamingNotConfigured);
    hub->register_continuous_query(p->name, std::move(spec).value(), initial);
    return Response::ok(id, p->name);
  }

  auto hub = require_streaming(state);
  if (!hub) return Response::fail(id, kStreamingNotConfigured);

  switch (m.index()) {
    case Method::kCdcRead: {
      const auto* p = m.if_CdcRead();
      if (auto denied = check_read(state, agent, p->graph, id)) return denied;
      auto records = hub->read(p->graph, p->from_seq, p->limit);
      if (!records.ok()) return Response::fail(id, records.message());
      return bytes_reply(id, encode_cdc_record_list(records.value()));
    }
    case Method::kReadContinuousQuery: {
      const auto& name = m.if_ReadContinuousQuery()->name;
      auto q = hub->read_continuous_query(name);
      if (!q) return Response::fail(id, "continuous query '" + name + "' not found");
      return bytes_reply(id, encode_continuous_query_state(*q));
    }
    case Method::kDropContinuousQuery:
      return Response::ok(id, hub->drop_continuous_query(m.if_DropContinuousQuery()->name));
    case Method::kWatch: {
      const auto* p = m.if_Watch();
      if (auto denied = check_read(state, agent, p->graph, id)) return denied;
      // Armed before the first read, so a change recorded between that read
      // and the wait still ends the wait.
      auto notifier = hub->notifier(p->graph);
      const std::uint64_t ticket = notifier->arm();
      auto first = hub->watch_read(p->graph, p->from_seq, p->label, 0);
      if (!first.ok()) return Response::fail(id, first.message());
      if (!first.value().events.empty()) return bytes_reply(id, encode_cdc_batch(first.value()));
      if (p->timeout_ms > 0) {
        using ms = std::chrono::milliseconds;
        // A timeout beyond what the clock can add waits without limit.
        constexpr std::uint64_t kMaxMs = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1'000'000);
        std::optional<ms> timeout;
        if (p->timeout_ms <= kMaxMs) timeout = ms(std::int64_t(p->timeout_ms));
        notifier->wait(ticket, timeout);
      }
      auto second = hub->watch_read(p->graph, p->from_seq, p->label, 0);
      if (!second.ok()) return Response::fail(id, second.message());
      return bytes_reply(id, encode_cdc_batch(second.value()));
    }
    case Method::kRegisterTrigger: {
      const auto* p = m.if_RegisterTrigger();
      if (auto denied = check_read(state, agent, p->graph, id)) return denied;
      hub->register_trigger(p->name, p->graph, p->label, p->op, p->action_msgpack);
      return Response::ok(id, p->name);
    }
    case Method::kDropTrigger:
      return Response::ok(id, hub->drop_trigger(m.if_DropTrigger()->name));
    case Method::kListTriggers: {
      const auto* p = m.if_ListTriggers();
      if (auto denied = check_read(state, agent, p->graph, id)) return denied;
      return bytes_reply(id, encode_trigger_list(hub->list_triggers(p->graph)));
    }
    case Method::kFiredTriggers: {
      const auto* p = m.if_FiredTriggers();
      if (auto denied = check_read(state, agent, p->graph, id)) return denied;
      return bytes_reply(id, encode_fired_trigger_list(hub->fired_triggers(p->graph, p->from_seq, p->limit)));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::dispatch
