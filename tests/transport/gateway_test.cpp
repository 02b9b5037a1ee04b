// The mutation gateway against a recording backend.
#include <gtest/gtest.h>

#include "ov/core/graph.hpp"
#include "server/mutation/gateway.hpp"
#include "server/state/server_state.hpp"
#include "test_backend.hpp"

namespace mu = ov::server::mutation;
namespace pe = ov::server::persistence;
using ov::method::Method;

using transport_test::RecordingBackend;

TEST(MutationGateway, RecordsAppliedWritesAndRefusesUnacknowledgedOnes) {
  auto graph = ov::core::DoxalGraph::create();
  auto backend = std::make_shared<RecordingBackend>();
  ov::server::WriteGate gate;
  mu::MutationCtx ctx{1, "team/a b", graph.get(), &gate, backend, false};

  auto ok = mu::dispatch_graph_op(Method::make_AddNode({.node_id = "n", .properties_msgpack = {0x80}}), ctx);
  ASSERT_TRUE(ok && !ok->error);
  ASSERT_EQ(backend->records.size(), 1u);
  EXPECT_EQ(backend->records[0].first, pe::sanitize_file_component("team/a b"));
  EXPECT_EQ(backend->records[0].second, "AddNode");
  EXPECT_FALSE(mu::dispatch_graph_op(Method::make_HasNode({.node_id = "n"}), ctx));

  // Commit before acknowledge: a failed durable record is no success.
  ctx.durable_commit = true;
  backend->fail_durable = "disk full";
  auto refused = mu::dispatch_graph_op(Method::make_RemoveNode({.node_id = "n"}), ctx);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "durable commit failed (write not acknowledged): disk full");
  EXPECT_FALSE(refused->result);

  // After shutdown closes the gate nothing is applied.
  gate.close_and_drain();
  auto closed = mu::dispatch_graph_op(Method::make_AddNode({.node_id = "late", .properties_msgpack = {0x80}}), ctx);
  ASSERT_TRUE(closed && closed->error);
  EXPECT_FALSE(graph->has_node("late"));
}
