// Commits through dispatch: an empty commit still publishes a change, a
// multi-graph commit refused on a later graph applies nothing, and the
// default graph's read set is checked also when other graphs are written.
#include <gtest/gtest.h>

#include "mutation_fixture.hpp"
#include "ov/core/graph.hpp"
#include "server/handlers/txn/txn.hpp"

namespace tr = ov::server::transport;
using ov::method::AgentRole;
using ov::method::Method;
using ov::types::Object;
using ov::types::Value;

namespace {

ov::server::StateHandle txn_state() {
  auto st = transport_test::make_state();
  st->write([](ov::server::ServerState& s) {
    s.txns = std::make_shared<ov::server::TxnTable>();
    s.next_txn_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  });
  return st;
}

tr::Response call(const ov::server::StateHandle& st, Method m, std::optional<std::string> agent = std::nullopt) {
  return transport_test::call(st, std::move(m), "__commons__", std::move(agent));
}

std::string begin(const ov::server::StateHandle& st, std::optional<std::string> agent = std::nullopt) {
  auto r = call(st, Method::make_BeginTxn({.graph = "__commons__", .isolation = std::nullopt}), agent);
  EXPECT_FALSE(r.error) << *r.error;
  return std::get<std::string>(*r.result);
}

tr::Response stage(const ov::server::StateHandle& st, const std::string& txn, const std::string& node,
                   std::optional<std::string> graph = std::nullopt, std::optional<std::string> agent = std::nullopt) {
  return call(st, Method::make_TxnAddNode({.txn_id = txn, .node_id = node,
                                           .properties_msgpack = transport_test::mp(Value(Object{})),
                                           .graph = std::move(graph)}),
              std::move(agent));
}

std::shared_ptr<ov::core::DoxalGraph> graph(const ov::server::StateHandle& st, const std::string& name) {
  return ov::server::dispatch::registry_of(st)->find(name)->graph;
}

}  // namespace

TEST(TxnCommit, EmptyCommitPublishesOneChange) {
  auto st = txn_state();
  auto g = graph(st, "__commons__");
  const auto before = g->change_count();
  auto t = begin(st);
  EXPECT_EQ(std::get<bool>(*call(st, Method::make_Commit({.txn_id = t})).result), true);
  EXPECT_EQ(g->change_count(), before + 1);
}

TEST(TxnCommit, RefusedOnALaterGraphAppliesNothing) {
  auto st = txn_state();
  auto reg = ov::server::dispatch::registry_of(st);
  ASSERT_TRUE(reg->create("private", ov::core::registry::GraphType::Agent, std::string("carol")).ok());
  auto identity = [&](const std::string& who, AgentRole role, std::optional<std::string> by) {
    ASSERT_FALSE(call(st, Method::make_RegisterIdentity(
                              {.agent_id = who, .role = std::move(role), .teams = {}, .signature = "", .roles = {}}),
                      std::move(by))
                     .error);
  };
  identity("root", AgentRole::make_System(), std::nullopt);
  identity("bob", AgentRole::make_Agent(), std::string("root"));
  auto t = begin(st, std::string("bob"));
  ASSERT_FALSE(stage(st, t, "x", std::nullopt, std::string("bob")).error);
  ASSERT_FALSE(stage(st, t, "y", std::string("private"), std::string("bob")).error);
  auto r = call(st, Method::make_Commit({.txn_id = t}), std::string("bob"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "ACCESS_DENIED: agent 'bob' lacks Write access to graph 'private'");
  EXPECT_FALSE(graph(st, "__commons__")->has_node("x"));
  EXPECT_FALSE(graph(st, "private")->has_node("y"));
}

TEST(TxnCommit, OtherGraphWritesDoNotSkipTheReadSetCheck) {
  auto st = txn_state();
  ASSERT_TRUE(ov::server::dispatch::registry_of(st)
                  ->create("other", ov::core::registry::GraphType::Commons, std::nullopt)
                  .ok());
  auto t = begin(st);
  ASSERT_FALSE(stage(st, t, "x").error);
  ASSERT_FALSE(stage(st, t, "y", std::string("other")).error);
  transport_test::add_node(st, "x", {{"by", Value("another client")}});
  EXPECT_EQ(std::get<bool>(*call(st, Method::make_Commit({.txn_id = t})).result), false);
  EXPECT_FALSE(graph(st, "other")->has_node("y"));
}
