// Set-up shared by the mutation handler and dispatch tests: one graph behind
// a MutationCtx with a recording backend, a server state with an empty graph
// registry, a request through dispatch, and reading answers back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/util/hex.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/mutation/gateway.hpp"
#include "test_backend.hpp"

namespace transport_test {

inline ov::server::transport::Bytes mp(const ov::core::Value& v) { return ov::core::encode_value(v).value(); }
inline ov::server::transport::Bytes payload(std::string_view s) {
  return ov::server::transport::Bytes(s.begin(), s.end());
}

// A fresh graph named `name` whose writes go through the mutation gateway
// and are recorded by `backend`; every reply carries request id `id`.
struct MutationFixture {
  std::shared_ptr<ov::core::DoxalGraph> g = ov::core::DoxalGraph::create();
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  ov::server::mutation::MutationCtx ctx;

  MutationFixture(std::string name, std::uint64_t id) {
    ctx.id = id;
    ctx.graph = std::move(name);
    ctx.target = g.get();
    ctx.backend = backend;
    ctx.graph_handle = g;
  }
  ov::server::transport::Response run(const ov::method::Method& m) {
    auto r = ov::server::mutation::dispatch_graph_op(m, ctx);
    EXPECT_TRUE(r.has_value()) << ov::method::method_name(m.index());
    return r ? std::move(*r) : ov::server::transport::Response{};
  }
  // The result of a write that must succeed, as a T.
  template <class T>
  T get(const ov::method::Method& m) {
    auto r = run(m);
    EXPECT_FALSE(r.error) << ov::method::method_name(m.index()) << ": " << *r.error;
    EXPECT_EQ(r.id, ctx.id);
    if (!r.result || !std::holds_alternative<T>(*r.result)) {
      ADD_FAILURE() << ov::method::method_name(m.index()) << ": unexpected result kind";
      return T{};
    }
    return std::get<T>(*r.result);
  }
  ov::core::Object props(const std::string& id) {
    return ov::core::decode_map(*g->get_node_properties(id)).value();
  }
};

template <class T>
const T& result_as(const ov::server::transport::Response& r) {
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(r.result && std::holds_alternative<T>(*r.result));
  return std::get<T>(*r.result);
}

// A server state with an empty graph registry and a write gate; writes are
// recorded by `backend` when one is given.
inline ov::server::StateHandle make_state(ov::server::persistence::BackendHandle backend = nullptr) {
  ov::server::ServerState s;
  s.registry = ov::server::dispatch::make_graph_registry();
  s.write_gate = std::make_shared<ov::server::WriteGate>();
  s.backend = std::move(backend);
  return ov::server::make_state_handle(std::move(s));
}

// One request through dispatch, as the transport would hand it over.
inline ov::server::transport::Response call(const ov::server::StateHandle& st, ov::method::Method m,
                                            std::string graph = "__commons__",
                                            std::optional<std::string> agent = std::nullopt, std::uint64_t id = 1) {
  ov::server::transport::Request r;
  r.id = id;
  r.graph = std::move(graph);
  r.agent_id = std::move(agent);
  r.method = std::move(m);
  return ov::server::dispatch::dispatch_request(std::move(r), st);
}

// Adds a node with these properties to "__commons__"; a refusal fails the test.
inline void add_node(const ov::server::StateHandle& st, const std::string& id, ov::types::Object properties) {
  auto bytes = ov::core::encode_value(ov::types::Value(std::move(properties))).value();
  ASSERT_FALSE(call(st, ov::method::Method::make_AddNode({.node_id = id, .properties_msgpack = std::move(bytes)})).error);
}

// A binary result as hex, or "error: " and the error text.
inline std::string bytes_hex(const ov::server::transport::Response& r) {
  if (r.error) return "error: " + *r.error;
  const auto* b = r.result ? std::get_if<ov::server::transport::Bytes>(&*r.result) : nullptr;
  if (!b) return "<not bytes>";
  return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
}

}  // namespace transport_test
