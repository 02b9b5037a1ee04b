// Unified queries through dispatch: plans and query text over the request's
// graph, with its embeddings, its belief model and row-level access.
#include <gtest/gtest.h>

#include "mutation_fixture.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/util/hex.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/query/plan_run.hpp"
#include "server/handlers/txn/txn.hpp"

#include <cmath>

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

TEST(UnifiedQuery, ReasonStageClassifiesTheGraph) {
  auto st = make_state();
  add_node(st, "alice", {{"type", Value("Manager")}, {"confidence", Value::f64(0.9)}});
  ASSERT_FALSE(call(st, Method::make_ApplyMutation(
                            {.event_type = "sparql",
                             .query = "INSERT DATA { <urn:ex:onto#Manager> "
                                      "<http://www.w3.org/2000/01/rdf-schema#subClassOf> <urn:ex:onto#Employee> }"}))
                   .error);
  namespace m = ov::method;
  m::Plan plan{{m::Op::make_Reason({"<urn:ex:onto#Employee>", ""})}};
  // One row: alice at 0.9 as a 32-bit float; the bare type resolved against urn:ex:onto#.
  EXPECT_EQ(rows_hex(call(st, Method::make_UnifiedQuery({.plan = plan, .reorder_filter_selectivity = std::nullopt}))),
            "91" "92" "a5616c696365" "ca3f666666");
  // After MATCH the stage keeps the matched rows of the class's individuals.
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Manager) |> REASON <urn:ex:onto#Employee>")), "91" "92" "a5616c696365" "c0");
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Manager) |> REASON <urn:ex:onto#Other>")), "90");
}

namespace {

void register_identity(const ov::server::StateHandle& st, const std::string& agent, ov::method::AgentRole role,
                       std::optional<std::string> by = std::string("root")) {
  ASSERT_FALSE(call(st, Method::make_RegisterIdentity(
                            {.agent_id = agent, .role = std::move(role), .teams = {}, .signature = "", .roles = {}}),
                    std::move(by))
                   .error);
}

}  // namespace

TEST(UnifiedQuery, CachedAnswersAreTheSameBytesAndFollowThePolicy) {
  auto st = make_state();
  add_node(st, "note", {{"type", Value("Claim")}, {"_owner", Value("alice")}, {"_visibility", Value("private")}});
  using ov::method::AgentRole;
  register_identity(st, "root", AgentRole::make_System(), std::nullopt);
  register_identity(st, "bob", AgentRole::make_Manager({.subordinates = {"alice"}}));
  auto g = ov::server::dispatch::registry_of(st)->find("__commons__");
  const auto version = g->graph->change_count();

  const std::string q = "MATCH (:Claim) |> LIMIT 5";
  const auto first = rows_hex(text(st, q, std::string("bob")));
  EXPECT_EQ(first, "91" "92" "a46e6f7465" "c0");
  EXPECT_EQ(rows_hex(text(st, q, std::string("bob"))), first);
  // Another agent's answer is its own.
  EXPECT_EQ(rows_hex(text(st, q, std::string("carol"))), "90");
  // bob manages alice no more: the same query at the same graph version no
  // longer shows her node.
  register_identity(st, "bob", AgentRole::make_Agent());
  ASSERT_EQ(g->graph->change_count(), version);
  EXPECT_EQ(rows_hex(text(st, q, std::string("bob"))), "90");
}

TEST(UnifiedQuery, SelectivityIsPartOfTheKey) {
  auto st = claims();
  auto run = [&](std::optional<double> s) {
    return rows_hex(call(st, Method::make_UnifiedQueryText({.text = "MATCH (:Claim) |> CONFIDENCE", .reorder_filter_selectivity = s})));
  };
  const auto plain = run(std::nullopt);
  EXPECT_EQ(run(std::nan("")), plain);
  EXPECT_EQ(run(0.5), plain);
  auto g = ov::server::dispatch::registry_of(st)->find("__commons__");
  // absent and NaN share one entry, 0.5 has its own.
  EXPECT_EQ(g->graph->result_cache().size(), 2u);
}

TEST(UnifiedQuery, RankTextIndexesTheViewForTheRun) {
  auto st = make_state();
  add_node(st, "a", {{"type", Value("Doc")}, {"title", Value("red apple")}});
  add_node(st, "b", {{"type", Value("Doc")}, {"tags", Value(ov::types::Array{Value("green"), Value("pear")})}});
  add_node(st, "c", {{"type", Value("Doc")}, {"n", Value::i64(1)}});
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Doc) |> TEXT \"pear\"")).substr(0, 10), "91" "92" "a162" "ca");
  std::string out;
  ov::server::query::collect_json_text(
      Value(Object{{"title", Value("a")}, {"tags", Value(ov::types::Array{Value("b"), Value("c")})}, {"n", Value::i64(1)}}),
      out);
  EXPECT_EQ(out, "b c a");
}

TEST(UnifiedQuery, InsideATransactionSeesItsOwnWrites) {
  auto st = make_state();
  st->write([](ov::server::ServerState& s) {
    s.txns = std::make_shared<ov::server::TxnTable>();
    s.next_txn_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  });
  add_node(st, "old", {{"type", Value("Claim")}});
  auto begun = call(st, Method::make_BeginTxn({.graph = "__commons__", .isolation = std::nullopt}), std::string("alice"));
  ASSERT_FALSE(begun.error);
  const std::string id = std::get<std::string>(*begun.result);
  ASSERT_FALSE(call(st, Method::make_TxnAddNode({.txn_id = id, .node_id = "x",
                                                 .properties_msgpack = props({{"type", Value("Claim")}}),
                                                 .graph = std::nullopt}),
                    std::string("alice"))
                   .error);
  auto in_txn = [&](std::optional<std::string> agent) {
    return rows_hex(call(st, Method::make_TxnUnifiedQueryText({.txn_id = id, .text = "MATCH (:Claim) |> LIMIT 5",
                                                               .reorder_filter_selectivity = std::nullopt}),
                         std::move(agent)));
  };
  const auto seen = in_txn(std::string("alice"));
  EXPECT_NE(seen.find("a178"), std::string::npos) << seen;  // "x"
  EXPECT_EQ(rows_hex(text(st, "MATCH (:Claim) |> LIMIT 5", std::string("alice"))), "91" "92" "a36f6c64" "c0");
  EXPECT_EQ(in_txn(std::string("bob")), "error: unknown transaction '" + id + "'");
  // Staged measurements serve the transaction's series scans.
  ASSERT_FALSE(call(st, Method::make_TxnAddMeasurement({.txn_id = id, .series = "s",
                                                        .points = transport_test::mp(Value(ov::types::Array{
                                                            Value(ov::types::Array{Value::i64(7), Value(ov::types::Array{
                                                                                                      Value::f64(0.5)})})})),
                                                        .graph = std::nullopt}),
                    std::string("alice"))
                   .error);
  namespace m = ov::method;
  m::Plan scan{{m::Op::make_TsScan({{"s"}, 0.0, 1.0})}};
  EXPECT_EQ(rows_hex(call(st, Method::make_TxnUnifiedQuery({.txn_id = id, .plan = scan,
                                                             .reorder_filter_selectivity = std::nullopt}),
                          std::string("alice"))),
            "91" "92" "a137" "ca3f000000");
  EXPECT_EQ(rows_hex(call(st, Method::make_TxnUnifiedQueryText({.txn_id = id, .text = "MATCH",
                                                                 .reorder_filter_selectivity = std::nullopt}),
                          std::string("alice")))
                .rfind("error: UQL parse error", 0),
            0u);
}

TEST(UnifiedQuery, NaturalLanguageNeedsAPlanner) {
  auto st = make_state();
  EXPECT_EQ(rows_hex(call(st, Method::make_NlQuery({.text = "anything", .graph = ""}))),
            "error: NlQuery: no NL planner configured — set an OpenAI-compatible endpoint in quillmoor config.json "
            "(or ORVANE_NL_ENDPOINT), or inject one via server::set_nl_planner");
}

TEST(UnifiedQuery, NodeLabelHint) {
  ov::core::GraphView view;
  EXPECT_EQ(ov::server::query::discover_node_labels(view), "Available node labels: (none discovered)");
  view.view_add_node("p", props({{"type", Value::i64(7)}, {"label", Value("Person")}}));
  view.view_add_node("q", props({{"node_type", Value("Place")}}));
  EXPECT_EQ(ov::server::query::discover_node_labels(view), "Available node labels: Person, Place");
}
