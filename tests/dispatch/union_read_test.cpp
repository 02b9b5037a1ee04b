// Reads over a list of graphs: resolution of the list with Read access
// checked per graph, and the three union reads through dispatch.
#include <gtest/gtest.h>

#include "mutation_fixture.hpp"
#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/dispatch/union_read.hpp"

namespace d = ov::server::dispatch;
namespace tr = ov::server::transport;
using ov::method::Method;

namespace {

using transport_test::make_state;

tr::Response call(const ov::server::StateHandle& st, Method m, std::optional<std::string> agent = std::nullopt) {
  return transport_test::call(st, std::move(m), "__commons__", std::move(agent), 7);
}

std::shared_ptr<ov::core::DoxalGraph> create(const ov::server::StateHandle& st, const std::string& name,
                                             ov::method::GraphType type = ov::method::GraphType::Global,
                                             std::optional<std::string> owner = std::nullopt) {
  auto r = call(st, Method::make_CreateGraph({.graph_name = name, .graph_type = type}), std::move(owner));
  EXPECT_FALSE(r.error) << *r.error;
  return d::registry_of(st)->find(name)->graph;
}

ov::codec::Bytes props(const char* type, std::uint64_t v) {
  return ov::core::encode_value(ov::core::Value(ov::core::Object{{"type", ov::core::Value(type)},
                                                                 {"v", ov::core::Value::u64(v)}}))
      .value();
}

// Identities root (system), alice and bob (agents); alice owns "alice-g".
void install_identities(const ov::server::StateHandle& st) {
  using ov::method::AgentRole;
  ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(),
                                                        .teams = {}, .signature = "", .roles = {}})).error);
  for (const auto& who : {"alice", "bob"})
    ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = who, .role = AgentRole::make_Agent(), .teams = {},
                                                          .signature = "", .roles = {}}), std::string("root")).error);
}

}  // namespace

TEST(UnionRead, ResolutionCases) {
  auto st = make_state();
  auto a = create(st, "a");
  auto b = create(st, "b");
  const auto resolve = [&](std::vector<std::string> names) {
    auto r = d::resolve_union_graphs(st, names, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? r.value() : std::vector<std::shared_ptr<ov::core::DoxalGraph>>{};
  };
  EXPECT_TRUE(resolve({}).empty());
  EXPECT_TRUE(resolve({"nope", "neither"}).empty());
  auto list = resolve({"b", "nope", "a", "b"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], b);
  EXPECT_EQ(list[1], a);
  EXPECT_EQ(list[2], b);
  // Names match byte for byte.
  EXPECT_TRUE(resolve({"A", "a "}).empty());
}

TEST(UnionRead, OneRefusedGraphFailsTheWholeList) {
  auto st = make_state();
  create(st, "open");
  create(st, "alice-g", ov::method::GraphType::Agent, std::string("alice"));
  create(st, "alice-2", ov::method::GraphType::Agent, std::string("alice"));
  // Without identities nothing is checked.
  EXPECT_EQ(d::resolve_union_graphs(st, {"open", "alice-g"}, std::string("bob")).value().size(), 2u);
  install_identities(st);
  EXPECT_EQ(d::resolve_union_graphs(st, {"open", "alice-g"}, std::string("alice")).value().size(), 2u);
  const struct {
    std::optional<std::string> agent;
    std::vector<std::string> names;
    const char* error;
  } cases[] = {
      {std::string("bob"), {"open", "alice-g", "alice-2"},
       "ACCESS_DENIED: agent 'bob' lacks Read access to graph 'alice-g'"},
      {std::string("bob"), {"alice-2", "alice-g"}, "ACCESS_DENIED: agent 'bob' lacks Read access to graph 'alice-2'"},
      {std::nullopt, {"alice-g"}, "ACCESS_DENIED: agent '<anonymous>' lacks Read access to graph 'alice-g'"},
      {std::string(""), {"alice-g"}, "ACCESS_DENIED: agent '<anonymous>' lacks Read access to graph 'alice-g'"},
  };
  for (const auto& c : cases) {
    auto r = d::resolve_union_graphs(st, c.names, c.agent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
  }
  // An unregistered name is skipped before any check.
  EXPECT_TRUE(d::resolve_union_graphs(st, {"missing"}, std::string("bob")).value().empty());
  // Through dispatch the refusal is the reply.
  auto r = call(st, Method::make_UnionGetNeighbors({.graphs = {"open", "alice-g"}, .node_id = "x"}), std::string("bob"));
  EXPECT_EQ(r.error, "ACCESS_DENIED: agent 'bob' lacks Read access to graph 'alice-g'");
  EXPECT_EQ(r.id, 7u);
}

TEST(UnionRead, ReadsTakeTheGraphsInListOrder) {
  auto st = make_state();
  auto g1 = create(st, "g1");
  auto g2 = create(st, "g2");
  auto g3 = create(st, "g3");
  ASSERT_TRUE(g3->add_node("n", props("Doc", 3)).ok());
  ASSERT_TRUE(g2->add_node("n", props("Doc", 2)).ok());
  for (const char* id : {"x", "y", "z"}) {
    ASSERT_TRUE(g1->add_node(id, props("Item", 1)).ok());
    ASSERT_TRUE(g2->add_node(id, props("Item", 2)).ok());
  }
  ASSERT_TRUE(g2->add_node("m", props("Doc", 0)).ok());
  ASSERT_TRUE(g2->add_edge("n", "m", {0x80}).ok());
  ASSERT_TRUE(g3->add_node("k", props("Doc", 0)).ok());
  ASSERT_TRUE(g3->add_edge("k", "n", {0x80}).ok());

  // The first graph that has the node answers; unknown names are skipped.
  auto p = call(st, Method::make_UnionGetNodeProperties({.graphs = {"g1", "nope", "g3", "g2"}, .node_id = "n"}));
  ASSERT_FALSE(p.error);
  EXPECT_EQ(std::get<tr::Bytes>(*p.result), props("Doc", 3));
  auto none = call(st, Method::make_UnionGetNodeProperties({.graphs = {"g1"}, .node_id = "n"}));
  EXPECT_TRUE(std::get<tr::Json>(*none.result).is_null());

  auto labelled = call(st, Method::make_UnionGetNodesByLabel({.graphs = {"g1", "g2"}, .label = "Item", .limit = 2}));
  ASSERT_FALSE(labelled.error);
  const auto& arr = std::get<tr::Json>(*labelled.result).as_array();
  ASSERT_EQ(arr.size(), 2u);
  for (const auto& e : arr) EXPECT_EQ(e.as_array()[1].as_object().at("v").as_uint(), 1u);  // from g1
  auto all = call(st, Method::make_UnionGetNodesByLabel({.graphs = {"g1", "g2"}, .label = "Item", .limit = 0}));
  EXPECT_EQ(std::get<tr::Json>(*all.result).as_array().size(), 3u);

  auto nbrs = call(st, Method::make_UnionGetNeighbors({.graphs = {"g1", "g2", "g3"}, .node_id = "n"}));
  ASSERT_FALSE(nbrs.error);
  EXPECT_EQ(std::get<std::vector<std::string>>(*nbrs.result), (std::vector<std::string>{"m", "k"}));
  auto empty = call(st, Method::make_UnionGetNeighbors({.graphs = {}, .node_id = "n"}));
  EXPECT_TRUE(std::get<std::vector<std::string>>(*empty.result).empty());
}
