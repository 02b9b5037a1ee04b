// The mutation gateway against a recording backend.
#include <gtest/gtest.h>

#include "ov/core/graph.hpp"
#include "server/mutation/gateway.hpp"
#include "server/mutation/reply_cache.hpp"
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
  mu::MutationCtx ctx{1, "team/a b", graph.get(), &gate, backend, false, {}, {}, {}, {}, {}};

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
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(*refused->error, mu::durable_refusal("disk full"));
  EXPECT_EQ(refused->error->rfind("durable commit failed (write not acknowledged): disk full", 0), 0u);
  EXPECT_FALSE(refused->result);
  // The refusal says what happened: the write stays applied and the graph
  // stays marked for the next checkpoint.
  EXPECT_FALSE(graph->has_node("n"));
  EXPECT_TRUE(graph->is_dirty());

  // After shutdown closes the gate nothing is applied.
  gate.close_and_drain();
  auto closed = mu::dispatch_graph_op(Method::make_AddNode({.node_id = "late", .properties_msgpack = {0x80}}), ctx);
  ASSERT_TRUE(closed && closed->error);
  EXPECT_FALSE(graph->has_node("late"));
}

namespace {
const ov::codec::Bytes kEmptyMap{0x80};
Method add_node(const std::string& id) { return Method::make_AddNode({.node_id = id, .properties_msgpack = kEmptyMap}); }
}  // namespace

TEST(MutationGateway, KindTableAndReplayKeys) {
  EXPECT_EQ(mu::mutation_kind_name(Method::make_HasNode({.node_id = "n"})), "other");
  EXPECT_FALSE(mu::is_mutating_method(Method::make_HasNode({.node_id = "n"})));
  EXPECT_EQ(mu::mutation_kind_name(add_node("n")), "AddNode");
  EXPECT_TRUE(mu::is_mutating_method(Method::make_RemoveNode({.node_id = "n"})));

  EXPECT_EQ(mu::replay_key(Method::make_RemoveNode({.node_id = "lamp"}), "main"), "RemoveNode|main|lamp");
  EXPECT_EQ(mu::replay_key(Method::make_RemoveEdge({.source_id = "lamp", .target_id = "desk"}), "main"),
            "RemoveEdge|main|lamp|desk");
  EXPECT_NE(mu::replay_key(Method::make_RemoveEdge({.source_id = "lamp", .target_id = "desk"}), "other"),
            mu::replay_key(Method::make_RemoveEdge({.source_id = "lamp", .target_id = "desk"}), "main"));
  // Writes that are not idempotent never meet the cache.
  EXPECT_FALSE(mu::replay_key(add_node("n"), "main"));
  EXPECT_FALSE(mu::replay_key(Method::make_AddEdge({.source_id = "a", .target_id = "b", .properties_msgpack = kEmptyMap}), "main"));
}

TEST(MutationGateway, ReplyCacheAnswersOnlyWhileTheGraphIsUnchanged) {
  auto graph = ov::core::DoxalGraph::create();
  auto backend = std::make_shared<RecordingBackend>();
  mu::MutationCtx ctx{10, "cache-main", graph.get(), nullptr, backend, false, {}, {}, {}, {}, {}};
  ctx.reply_cache = mu::make_reply_cache();

  ASSERT_FALSE(mu::dispatch_graph_op(add_node("lamp"), ctx)->error);
  auto first = mu::dispatch_graph_op(Method::make_RemoveNode({.node_id = "lamp"}), ctx);
  ASSERT_TRUE(first && !first->error);
  EXPECT_FALSE(graph->has_node("lamp"));
  const auto recorded = backend->records.size();

  // An immediate repeat is answered from the cache with its own id: not
  // applied, not recorded again.
  ctx.id = 11;
  auto again = mu::dispatch_graph_op(Method::make_RemoveNode({.node_id = "lamp"}), ctx);
  ASSERT_TRUE(again && !again->error);
  EXPECT_EQ(again->id, 11u);
  EXPECT_EQ(backend->records.size(), recorded);

  // Re-added in between: the repeat is applied and removes it.
  ASSERT_FALSE(mu::dispatch_graph_op(add_node("lamp"), ctx)->error);
  ctx.id = 12;
  auto third = mu::dispatch_graph_op(Method::make_RemoveNode({.node_id = "lamp"}), ctx);
  ASSERT_TRUE(third && !third->error);
  EXPECT_EQ(third->id, 12u);
  EXPECT_FALSE(graph->has_node("lamp"));

  // A repeated clear empties what was added since the first clear.
  ASSERT_FALSE(mu::dispatch_graph_op(Method::make_ClearGraph(), ctx)->error);
  ASSERT_FALSE(mu::dispatch_graph_op(add_node("x"), ctx)->error);
  ASSERT_FALSE(mu::dispatch_graph_op(Method::make_ClearGraph(), ctx)->error);
  EXPECT_FALSE(graph->has_node("x"));

  // Same for an edge removed, re-added and removed again.
  ASSERT_FALSE(mu::dispatch_graph_op(add_node("a"), ctx)->error);
  ASSERT_FALSE(mu::dispatch_graph_op(add_node("b"), ctx)->error);
  const Method add_ab = Method::make_AddEdge({.source_id = "a", .target_id = "b", .properties_msgpack = kEmptyMap});
  const Method rm_ab = Method::make_RemoveEdge({.source_id = "a", .target_id = "b"});
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(mu::dispatch_graph_op(add_ab, ctx)->error);
    ASSERT_TRUE(graph->has_edge("a", "b"));
    ASSERT_FALSE(mu::dispatch_graph_op(rm_ab, ctx)->error);
    EXPECT_FALSE(graph->has_edge("a", "b")) << "round " << round;
  }

  // A graph of the same name but another instance shares no entry.
  auto other = ov::core::DoxalGraph::create();
  ASSERT_TRUE(other->add_node("a", kEmptyMap).ok());
  ASSERT_TRUE(other->add_node("b", kEmptyMap).ok());
  ASSERT_TRUE(other->add_edge("a", "b", kEmptyMap).ok());
  mu::MutationCtx other_ctx{13, "cache-main", other.get(), nullptr, nullptr, false, {}, {}, {}, {}, {}};
  other_ctx.reply_cache = ctx.reply_cache;
  ASSERT_FALSE(mu::dispatch_graph_op(rm_ab, other_ctx)->error);
  EXPECT_FALSE(other->has_edge("a", "b"));
}

TEST(MutationGateway, FailedDurableCommitIsNotCached) {
  auto graph = ov::core::DoxalGraph::create();
  auto backend = std::make_shared<RecordingBackend>();
  mu::MutationCtx ctx{20, "cache-durable", graph.get(), nullptr, backend, true, {}, {}, {}, {}, {}};
  ctx.reply_cache = mu::make_reply_cache();
  backend->fail_durable = "disk full";
  ASSERT_TRUE(mu::dispatch_graph_op(Method::make_ClearGraph(), ctx)->error);
  backend->fail_durable.reset();
  auto retried = mu::dispatch_graph_op(Method::make_ClearGraph(), ctx);
  ASSERT_TRUE(retried && !retried->error);
  ASSERT_FALSE(backend->records.empty());
  EXPECT_EQ(backend->records.back().second, "ClearGraph");
}

TEST(MutationGateway, ReplyCacheStopsGrowingAtItsCapacity) {
  mu::MutationReplyCache cache(3);
  for (int i = 0; i < 3; ++i) cache.insert("k" + std::to_string(i), ov::server::transport::Response::ok(i, std::string("ok")));
  EXPECT_EQ(cache.size(), 3u);
  cache.insert("new", ov::server::transport::Response::ok(9, std::string("ok")));
  EXPECT_FALSE(cache.lookup("new"));
  // A full cache replaces nothing either.
  cache.insert("k1", ov::server::transport::Response::fail(9, "x"));
  auto kept = cache.lookup("k1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, 1u);
  EXPECT_FALSE(kept->error);

  mu::MutationReplyCache roomy;
  roomy.insert("k", ov::server::transport::Response::ok(1, std::string("a")));
  roomy.insert("k", ov::server::transport::Response::ok(2, std::string("b")));
  EXPECT_EQ(roomy.size(), 1u);
  EXPECT_EQ(roomy.lookup("k")->id, 2u);
}
