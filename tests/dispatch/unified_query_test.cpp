// Unified queries through dispatch: plans and query text over the request's
// graph, with its embeddings, its belief model and row-level access.
#include <gtest/gtest.h>

#include "mutation_fixture.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/util/hex.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"

namespace d = ov::server::dispatch;
namespace tr = ov::server::transport;
using ov::method::Method;
using ov::types::Object;
using ov::types::Value;

namespace {

using transport_test::make_state;

tr::Response call(const ov::server::StateHandle& st, Method m, std::optional<std::string> agent = std::nullopt) {
  return transport_test::call(st, std::move(m), "__commons__", std::move(agent), 1);
}

ov::codec::Bytes props(Object o) { return *ov::core::encode_value(Value(std::move(o))); }

using transport_test::add_node;
std::string rows_hex(const tr::Response& r) { return transport_test::bytes_hex(r); }

tr::Response text(const ov::server::StateHandle& st, std::string q, std::optional<std::string> agent = std::nullopt) {
  return call(st, Method::make_UnifiedQueryText({.text = std::move(q), .reorder_filter_selectivity = std::nullopt}),
              std::move(agent));
}

// "claim" (base belief 0.5) is supported by "fact"; both are Claims with
// two-dimensional embeddings.
ov::server::StateHandle claims() {
  auto st = make_state();
  add_node(st, "claim", {{"type", Value("Claim")}, {"confidence", Value::f64(0.5)}});
  add_node(st, "fact", {{"type", Value("Claim")}});
  add_node(st, "other", {{"type", Value("Note")}});
  EXPECT_FALSE(call(st, Method::make_AddEdge({.source_id = "fact", .target_id = "claim",
                                              .properties_msgpack = props({{"relationship_type", Value("SUPPORTS")}})}))
                   .error);
  EXPECT_FALSE(call(st, Method::make_AddEmbedding({.node_id = "claim", .embedding = {1, 0}})).error);
  EXPECT_FALSE(call(st, Method::make_AddEmbedding({.node_id = "fact", .embedding = {0, 1}})).error);
  return st;
}

}  // namespace

TEST(UnifiedQuery, TextRunsOverTheGraph) {
  auto st = claims();
  // Beliefs come from the graph's belief model: 1.0 for the fact, 3/5 for
  // the supported claim.
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Claim) |> CONFIDENCE")),
            "92" "92" "a466616374" "ca3f800000" "92" "a5636c61696d" "ca3f19999a");
  // Ranking reads the graph's embeddings.
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Claim) |> RANK BY ~[0.0, 1.0] |> LIMIT 1")),
            "91" "92" "a466616374" "ca3f800000");
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Nothing)")), "90");
  // Parse errors come back rendered, without the runner's prefix.
  EXPECT_EQ(rows_hex(text(st, "")),
            "error: UQL parse error: expected keyword `MATCH`, found end of input\n  \n  ^");
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Claim) |> RANK BY ~[1.0, 2.0, 3.0]")),
            "error: UnifiedQuery error: RANK BY ~[1.0, 2.0, 3.0]: query vector dimension mismatch — expected 2 (the "
            "store's embedding dimension), got 3");
}

TEST(UnifiedQuery, ReadyPlan) {
  auto st = claims();
  namespace m = ov::method;
  m::Plan plan{{m::Op::make_Scan({"Note"}), m::Op::make_Limit({5})}};
  auto r = call(st, Method::make_UnifiedQuery({.plan = plan, .reorder_filter_selectivity = std::nullopt}));
  EXPECT_EQ(rows_hex(r), "91" "92" "a56f74686572" "c0");
}

TEST(UnifiedQuery, RowsHiddenFromTheAgentStayHidden) {
  auto st = make_state();
  add_node(st, "open", {{"type", Value("Claim")}, {"_owner", Value("alice")}});
  add_node(st, "mine", {{"type", Value("Claim")}, {"_owner", Value("alice")}, {"_visibility", Value("private")}});
  using ov::method::AgentRole;
  ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(),
                                                        .teams = {}, .signature = "", .roles = {}})).error);
  ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = "bob", .role = AgentRole::make_Agent(), .teams = {},
                                                        .signature = "", .roles = {}}),
                    std::string("root")).error);
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Claim) |> LIMIT 5", std::string("bob"))), "91" "92" "a46f70656e" "c0");
  auto all = rows_hex(text(st, "MATCH (:Claim) |> LIMIT 5", std::string("root")));
  EXPECT_EQ(all.substr(0, 2), "92") << all;
}

TEST(UnifiedQuery, SparqlOperatorReadsTheGraphAsRdf) {
  auto st = make_state();
  ASSERT_FALSE(call(st, Method::make_ApplyMutation(
                            {.event_type = "sparql", .query = "INSERT DATA { <urn:a> <urn:p> <urn:b> . <urn:c> <urn:q> <urn:b> }"}))
                   .error);
  namespace m = ov::method;
  auto run = [&](const std::string& query) {
    m::Plan plan{{m::Op::make_SparqlBgp({query, "s"})}};
    return rows_hex(call(st, Method::make_UnifiedQuery({.plan = plan, .reorder_filter_selectivity = std::nullopt})));
  };
  // One row, the node "<urn:a>".
  EXPECT_EQ(run("SELECT ?s WHERE { ?s <urn:p> ?o }"), "91" "92" "a73c75726e3a613e" "c0");
  EXPECT_EQ(run("SELECT ?s WHERE { ?s <urn:p> ").rfind("error: UnifiedQuery error: sparql parse: ", 0), 0u);
}
