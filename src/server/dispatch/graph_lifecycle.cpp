#include "server/dispatch/graph_lifecycle.hpp"

#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/server/server_records.hpp"
#include "ov/stream/metrics.hpp"
#include "ov/stream/recording.hpp"
#include "ov/stream/residency.hpp"
#include "persist/coalescer.hpp"
#include "server/dispatch/graphs.hpp"

namespace ov::server::dispatch {

using transport::Json;
using transport::Response;

namespace {

ov::core::registry::GraphType core_type(ov::method::GraphType t) {
  using G = ov::core::registry::GraphType;
  switch (t) {
    case ov::method::GraphType::Agent: return G::Agent;
    case ov::method::GraphType::Team: return G::Team;
    case ov::method::GraphType::Commons: return G::Commons;
    default: return G::Global;
  }
}

// The backend, when the server started lazily (graphs catalogued, not
// loaded): creations and deletions are then told to the durable store.
// Graph creation and deletion always reach the durable store (not only
// under lazy start-up): otherwise a graph known only from its log comes
// back under its file key with the default type, and a deleted graph
// comes back at the next start.
persistence::BackendHandle lifecycle_backend(const StateHandle& state) {
  return state->read([](const ServerState& s) { return s.backend; });
}

}  // namespace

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
  return Response::ok(id, ov::codec::json_of(records::GraphCreated{p.graph_name}));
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
  return Response::ok(id, ov::codec::json_of(records::GraphDeleted{p.graph_name}));
}

Response list_graphs(std::uint64_t id, const StateHandle& state) {
  auto reg = registry_of(state);
  if (!reg) return Response::ok(id, Json::array());
  auto parsed = ov::codec::parse_json_text(reg->list_json());
  if (!parsed.ok()) return Response::fail(id, "ListGraphs serialization: " + parsed.message());
  return Response::ok(id, std::move(parsed).value());
}

}  // namespace ov::server::dispatch
