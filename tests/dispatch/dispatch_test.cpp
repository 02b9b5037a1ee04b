// Dispatch without the network: arms, graph reads and access to the
// key-value surface.
#include <gtest/gtest.h>

#include <cmath>

#include "mutation_fixture.hpp"
#include "ov/codec/json.hpp"
#include "ov/stores/kv.hpp"
#include "ov/text/cancel.hpp"
#include "ov/util/hex.hpp"
#include "server/dispatch/cancel_registry.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graph_reads.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/dispatch/operation_info.hpp"

namespace d = ov::server::dispatch;
namespace tr = ov::server::transport;
using ov::method::Method;

namespace {

using transport_test::call;
using transport_test::make_state;

std::string body(const tr::Response& r) {
  auto b = tr::encode_response(r);
  return b.ok() ? ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b.value().data()), b.value().size()))
                : "<unencodable>";
}

const tr::Json* json_of(const tr::Response& r) {
  return r.result ? std::get_if<tr::Json>(&*r.result) : nullptr;
}

}  // namespace

TEST(Dispatch, ControlArms) {
  auto st = make_state();
  auto health = call(st, Method::make_Health());
  ASSERT_TRUE(json_of(health));
  EXPECT_EQ(ov::codec::to_json_text(*json_of(health)),
            R"({"mem_bytes":0,"ops":["ParseFiles","IndexRepository","ObserveScreen","Discover"],"status":"ok",)"
            R"("uptime_s":0,"version":")" + std::string(d::kServerVersion) + R"("})");
  auto cp = call(st, Method::make_Checkpoint());
  EXPECT_EQ(std::get<std::string>(*cp.result), "checkpoint_complete:0");
  auto route = call(st, Method::make_PlacementRoute({}));
  EXPECT_EQ(ov::codec::to_json_text(*json_of(route)), R"({"explicit":false})");
  auto unbuilt = call(st, Method::make_ParseFile({.file_path = "x", .source = {}}));
  EXPECT_EQ(unbuilt.error, d::kNotAvailable);
  EXPECT_FALSE(unbuilt.result);
}

TEST(Dispatch, CancelRequestReachesOnlyTheCallersOwnWork) {
  auto st = make_state();
  auto token = std::make_shared<ov::text::CancelToken>();
  d::CancellableScope scope(st, 900, std::string("alice"), token);
  auto by_bob = call(st, Method::make_CancelRequest({.target_req_id = 900}), "g", std::string("bob"));
  EXPECT_FALSE(std::get<bool>(*by_bob.result));
  EXPECT_FALSE(token->cancelled());
  auto anon = call(st, Method::make_CancelRequest({.target_req_id = 900}), "g");
  EXPECT_FALSE(std::get<bool>(*anon.result));
  auto by_alice = call(st, Method::make_CancelRequest({.target_req_id = 900}), "g", std::string("alice"));
  EXPECT_TRUE(std::get<bool>(*by_alice.result));
  EXPECT_TRUE(token->cancelled());
  auto unknown = call(st, Method::make_CancelRequest({.target_req_id = 901}), "g", std::string("alice"));
  EXPECT_FALSE(std::get<bool>(*unknown.result));
  // Another server in the same process does not see this one's work.
  auto elsewhere = call(make_state(), Method::make_CancelRequest({.target_req_id = 900}), "g", std::string("alice"));
  EXPECT_FALSE(std::get<bool>(*elsewhere.result));
}

TEST(Dispatch, GraphReadsAndWrites) {
  auto st = make_state();
  const ov::codec::Bytes props{0x81, 0xa1, 0x6b, 0x01};
  ASSERT_FALSE(call(st, Method::make_AddNode({.node_id = "a", .properties_msgpack = props})).error);
  ASSERT_FALSE(call(st, Method::make_AddNode({.node_id = "b", .properties_msgpack = {0x80}})).error);
  ASSERT_FALSE(call(st, Method::make_AddEdge({.source_id = "a", .target_id = "b", .properties_msgpack = {0x80}})).error);

  EXPECT_EQ(std::get<std::uint64_t>(*call(st, Method::make_NodeCount()).result), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(*call(st, Method::make_EdgeCount()).result), 1u);
  auto nodes = call(st, Method::make_GetNodes());
  ASSERT_TRUE(json_of(nodes)) << nodes.error.value_or("");
  EXPECT_NE(ov::codec::to_json_text(*json_of(nodes)).find(R"(["a",{"k":1}])"), std::string::npos);
  EXPECT_EQ(std::get<std::uint64_t>(*call(st, Method::make_OutDegree({.node_id = "a"})).result), 1u);
  auto missing = call(st, Method::make_InDegree({.node_id = "zz"}));
  EXPECT_EQ(missing.error, "Node 'zz' not found");
  // Batched lookups: properties as arrays of byte values, nil when unknown.
  auto batch = call(st, Method::make_GetNodePropertiesBatch({.node_ids = {"a", "zz"}}));
  EXPECT_EQ(body(batch), "82a2696401a6726573756c74c410" "92" "92a161" "94cc81cca16b01" "92a27a7a" "c0");
  std::vector<std::string> many(d::kMaxBatch + 1, "x");
  EXPECT_EQ(call(st, Method::make_HasNodesBatch({.node_ids = many})).error,
            "batch too large: 100001 ids (max 100000)");

  ASSERT_FALSE(call(st, Method::make_RemoveNode({.node_id = "b"})).error);
  EXPECT_FALSE(std::get<bool>(*call(st, Method::make_HasNode({.node_id = "b"})).result));
}

TEST(Dispatch, OperationInfoAndCaps) {
  EXPECT_FALSE(d::check_get_nodes_cap(50000, 50000));
  EXPECT_FALSE(d::check_get_nodes_cap(10000000, 0));
  auto over = d::check_get_nodes_cap(50001, 50000);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->rfind("RESULT_TOO_LARGE: GetNodes would return 50001 nodes (> cap 50000);", 0), 0u);

  auto info = d::method_operation_info(Method::make_AddNode({}));
  EXPECT_EQ(info.kind, "AddNode");
  auto pca = d::method_operation_info(Method::make_DsPca({}));
  EXPECT_EQ(pca.kind, "other");
  EXPECT_EQ(pca.descriptor.scope, "compute:datascience");

  ov::codec::Writer w;
  w.write_map_header(1);
  w.write_str("translation");
  w.write_map_header(3);
  for (const char* k : {"x", "y", "z"}) {
    w.write_str(k);
    w.write_f64(2.0);
  }
  auto bytes = w.take();
  auto pose = d::pose_from_msgpack(ov::codec::ByteView(bytes.data(), bytes.size()));
  ASSERT_TRUE(pose);
  const std::uint8_t junk[] = {0xc1};
  EXPECT_FALSE(d::pose_from_msgpack(junk));
}

TEST(Dispatch, KeyValueSurface) {
  auto st = make_state();
  EXPECT_EQ(call(st, Method::make_KvGet({.namespace_ = "n", .key = "k"})).error,
            "KV surface not available (no kv store configured)");
  auto kv = ov::stores::open_kv_store(std::nullopt);
  ASSERT_TRUE(kv.ok());
  st->write([&](ov::server::ServerState& s) { s.kv = std::make_shared<ov::stores::KvStore>(std::move(kv).value()); });
  EXPECT_EQ(body(call(st, Method::make_KvGet({.namespace_ = "n", .key = "k"}))), "82a2696401a6726573756c74c0");
  EXPECT_FALSE(call(st, Method::make_KvPut({.namespace_ = "n", .key = "k", .value = {1, 2}})).error);
  EXPECT_EQ(body(call(st, Method::make_KvGet({.namespace_ = "n", .key = "k"}))), "82a2696401a6726573756c74c4020102");
  EXPECT_EQ(body(call(st, Method::make_KvScan({.namespace_ = "n", .prefix = "", .limit = 0}))),
            "82a2696401a6726573756c74c408" "91" "92a16b" "c4020102");
  EXPECT_TRUE(std::get<bool>(*call(st, Method::make_KvCas({.namespace_ = "n", .key = "k", .expected = ov::codec::Bytes{1, 2}})).result));
  EXPECT_FALSE(std::get<bool>(*call(st, Method::make_KvDelete({.namespace_ = "n", .key = "k"})).result));
}

TEST(Dispatch, MultiGraphBatchUpdateReportsEachGraph) {
  auto st = make_state();
  auto run = [&](const ov::codec::Bytes& doc) {
    return call(st, Method::make_MultiGraphBatchUpdate({.batches_msgpack = doc}));
  };
  EXPECT_EQ(ov::codec::to_json_text(*json_of(run({0x90}))), R"({"errors":{},"results":{}})");
  EXPECT_EQ(run({0x91, 0x91, 0xa1, 0x67}).error.value_or("").rfind("Invalid batches_msgpack: ", 0), 0u);
  EXPECT_EQ(run({}).error.value_or("").rfind("Invalid batches_msgpack: ", 0), 0u);

  ov::codec::Writer w;
  w.write_array_header(2);
  w.write_array_header(2);
  w.write_str("nope");
  w.write_bin(std::string_view("\x90"));
  w.write_array_header(2);
  w.write_str("__commons__");
  w.write_array_header(1);
  w.write_uint(0x90);
  auto r = run(w.take());
  ASSERT_TRUE(json_of(r)) << r.error.value_or("");
  const auto& errors = json_of(r)->as_object().at("errors").as_object();
  EXPECT_EQ(errors.at("nope").as_string(), "Graph 'nope' not found");
  // Answered by the graph-operation path: an empty batch applies nothing.
  const auto& results = json_of(r)->as_object().at("results").as_object();
  ASSERT_TRUE(results.count("__commons__"));
  EXPECT_EQ(results.at("__commons__").as_object().at("added_nodes").as_uint(), 0u);
}

TEST(Dispatch, IdentitiesRolesAndGrants) {
  auto st = make_state();
  using ov::method::AgentRole;
  // With no identity registered, anyone may register the first one.
  auto reg = call(st, Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(),
                                                      .teams = {}, .signature = "sig", .roles = {}}));
  EXPECT_EQ(std::get<std::string>(reg.result.value()), "registered");
  auto denied = call(st, Method::make_RbacAdmin({.op = ov::method::RbacAdminOp::make_List()}), "g");
  EXPECT_EQ(denied.error, "ACCESS_DENIED: agent '<anonymous>' lacks admin capability required for 'security:admin'");
  auto list = call(st, Method::make_RbacAdmin({.op = ov::method::RbacAdminOp::make_List()}), "g", std::string("root"));
  ASSERT_TRUE(json_of(list)) << list.error.value_or("");
  EXPECT_EQ(ov::codec::to_json_text(*json_of(list)), R"({"grants":[],"roles":[]})");

  ov::method::Grant grant{.role = "reader", .resource = ov::method::ResourceSelector::make_Graph("g1"),
                          .action = ov::method::RbacAction::Read, .effect = ov::method::GrantEffect::Allow};
  auto root = std::optional<std::string>("root");
  EXPECT_FALSE(call(st, Method::make_RbacAdmin({.op = ov::method::RbacAdminOp::make_AddGrant(grant)}), "g", root).error);
  EXPECT_FALSE(call(st, Method::make_RbacAdmin({.op = ov::method::RbacAdminOp::make_AddGrant(grant)}), "g", root).error);
  auto listed = call(st, Method::make_RbacAdmin({.op = ov::method::RbacAdminOp::make_List()}), "g", root);
  EXPECT_EQ(ov::codec::to_json_text(*json_of(listed)),
            R"({"grants":[{"action":"Read","effect":"Allow","resource":{"Graph":"g1"},"role":"reader"}],"roles":[]})");
  auto removed = call(st, Method::make_RbacAdmin({.op = ov::method::RbacAdminOp::make_RemoveGrant(grant)}), "g", root);
  EXPECT_EQ(ov::codec::to_json_text(*json_of(removed)), R"({"removed":true})");
  auto again = call(st, Method::make_RbacAdmin({.op = ov::method::RbacAdminOp::make_RemoveGrant(grant)}), "g", root);
  EXPECT_EQ(ov::codec::to_json_text(*json_of(again)), R"({"removed":false})");
}

TEST(Dispatch, MultisigCountsOnlyDistinctNonEmptySignatures) {
  auto st = make_state();
  auto run = [&](std::vector<std::string> sigs, std::uint64_t threshold) {
    return call(st, Method::make_ApplyMultisigMutation(
                        {.signatures = std::move(sigs), .threshold = threshold, .mutation_type = "t", .query = "q"}));
  };
  EXPECT_EQ(run({"a", "a", "a"}, 3).error, "Insufficient signatures: 1 < 3");
  EXPECT_EQ(run({"a", "", ""}, 2).error, "Insufficient signatures: 1 < 2");
  // Enough distinct signatures: forwarded to the mutation path, which parses the update.
  for (auto r : {run({"a", "b"}, 2), run({}, 0)}) {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("ApplyMutation: update failed: sparql update parse: ", 0), 0u) << *r.error;
  }
}

TEST(Dispatch, GraphAccessIsCheckedOnceIdentitiesExist) {
  auto st = make_state();
  using ov::method::AgentRole;
  auto alice = std::optional<std::string>("alice");
  auto bob = std::optional<std::string>("bob");
  ASSERT_FALSE(call(st, Method::make_CreateGraph({.graph_name = "alice-g", .graph_type = ov::method::GraphType::Agent}),
                    "x", alice).error);
  auto root = std::optional<std::string>("root");
  ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(),
                                                        .teams = {}, .signature = "", .roles = {}})).error);
  for (const auto& who : {"alice", "bob"})
    ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = who, .role = AgentRole::make_Agent(), .teams = {},
                                                          .signature = "", .roles = {}}), "x", root).error);
  // Only administrators register identities once one exists.
  EXPECT_EQ(call(st, Method::make_RegisterIdentity({.agent_id = "mallory", .role = AgentRole::make_System(),
                                                     .teams = {}, .signature = "", .roles = {}}), "x", bob).error,
            "ACCESS_DENIED: agent 'bob' lacks admin capability required for 'security:admin'");
  EXPECT_FALSE(call(st, Method::make_NodeCount(), "alice-g", alice).error);
  auto denied = call(st, Method::make_NodeCount(), "alice-g", bob);
  EXPECT_EQ(denied.error, "ACCESS_DENIED: agent 'bob' lacks Read access to graph 'alice-g'");
  auto kv = call(st, Method::make_KvGet({.namespace_ = "n", .key = "k"}), "alice-g", bob);
  EXPECT_EQ(kv.error, "ACCESS_DENIED: agent 'bob' lacks Read access to graph 'alice-g'");
  auto del = call(st, Method::make_DeleteGraph({.graph_name = "alice-g"}), "x", bob);
  EXPECT_EQ(del.error, "ACCESS_DENIED: agent 'bob' lacks Write access to graph 'alice-g'");
}

TEST(Dispatch, ResourceStatsReportsGraphsAndTenants) {
  auto st = make_state();
  st->write([](ov::server::ServerState& s) { s.inflight = std::make_shared<ov::server::PermitPool>(100); });
  ASSERT_FALSE(call(st, Method::make_CreateGraph({.graph_name = "acme:orders", .graph_type = ov::method::GraphType::Global}))
                   .error);
  ASSERT_FALSE(call(st, Method::make_AddNode({.node_id = "n", .properties_msgpack = {0x80}}), "acme:orders").error);
  auto r = call(st, Method::make_ResourceStats());
  ASSERT_TRUE(json_of(r)) << r.error.value_or("");
  const auto& o = json_of(r)->as_object();
  EXPECT_EQ(o.size(), 15u);
  EXPECT_EQ(o.at("graph_count").as_uint(), 2u);
  EXPECT_EQ(o.at("total_nodes").as_uint(), 1u);
  EXPECT_EQ(o.at("inflight_permits_available").as_uint(), 100u);
  EXPECT_EQ(o.at("tenant_count").as_uint(), 2u);
  bool saw_acme = false;
  for (const auto& t : o.at("tenants").as_array())
    if (t.as_object().at("tenant").as_string() == "acme") saw_acme = true;
  EXPECT_TRUE(saw_acme);
}

TEST(Dispatch, AgentChannels) {
  auto st = make_state();
  auto create = [&](std::string id, ov::method::ChannelType t, std::vector<std::string> members) {
    return call(st, Method::make_CreateChannel({.channel_id = std::move(id), .channel_type = t, .creator = "a",
                                                .initial_members = std::move(members)}));
  };
  EXPECT_EQ(ov::codec::to_json_text(*json_of(create("c1", ov::method::ChannelType::Group, {"b"}))),
            R"({"channel":"c1"})");
  EXPECT_EQ(create("c1", ov::method::ChannelType::Group, {}).error, "Channel 'c1' already exists");
  EXPECT_EQ(create("p", ov::method::ChannelType::PeerToPeer, {"a"}).error,
            "PeerToPeer channels require exactly 2 members");
  ASSERT_FALSE(create("p", ov::method::ChannelType::PeerToPeer, {"b"}).error);
  EXPECT_EQ(call(st, Method::make_JoinChannel({.channel_id = "p", .agent_id = "c"})).error,
            "Cannot join a PeerToPeer channel after creation");
  EXPECT_EQ(call(st, Method::make_SendMessage({.channel_id = "c1", .sender = "z", .payload = "x"})).error,
            "Agent 'z' is not a member of channel 'c1'");
  for (const char* text : {"one", "two", "three"})
    ASSERT_FALSE(call(st, Method::make_SendMessage({.channel_id = "c1", .sender = "b", .payload = text})).error);
  auto last2 = call(st, Method::make_GetChannelMessages({.channel_id = "c1", .limit = 2}));
  ASSERT_TRUE(json_of(last2));
  ASSERT_EQ(json_of(last2)->as_array().size(), 2u);
  EXPECT_EQ(json_of(last2)->as_array()[0].as_object().at("payload").as_string(), "two");
  EXPECT_EQ(json_of(call(st, Method::make_GetChannelMessages({.channel_id = "c1", .limit = 0})))->as_array().size(), 0u);
  EXPECT_EQ(call(st, Method::make_LeaveChannel({.channel_id = "c1", .agent_id = "a"})).result.has_value(), true);
  auto summary = call(st, Method::make_LeaveChannel({.channel_id = "c1", .agent_id = "b"}));
  ASSERT_TRUE(json_of(summary));
  EXPECT_EQ(json_of(summary)->as_object().at("message_count").as_uint(), 3u);
  EXPECT_EQ(call(st, Method::make_GetChannelMembers({.channel_id = "c1"})).error, "Channel 'c1' not found");
  auto list = call(st, Method::make_ListChannels());
  EXPECT_EQ(ov::codec::to_json_text(*json_of(list)), R"([{"id":"p","members":2,"type":"PeerToPeer"}])");
  // The summary writes every member; an embedding value that is not finite is null.
  auto closed = call(st, Method::make_CloseChannel({.channel_id = "p",
                                                     .summary_embedding = std::vector<float>{0.5f, NAN},
                                                     .topic_metadata = "t"}));
  ASSERT_TRUE(json_of(closed));
  auto o = json_of(closed)->as_object();
  EXPECT_TRUE(o.at("closed_at").as_uint() >= o.at("created_at").as_uint());
  o.erase("closed_at");
  o.erase("created_at");
  EXPECT_EQ(ov::codec::to_json_text(ov::codec::Json::object(o)),
            R"({"channel_id":"p","channel_type":"PeerToPeer","creator":"a","message_count":0,)"
            R"("participants":["a","b"],"summary_embedding":[0.5,null],"topic_metadata":"t"})");
}

TEST(Dispatch, AuditVerifyNeedsTheDurableStore) {
  auto st = make_state();
  auto r = call(st, Method::make_AuditVerify());
  EXPECT_EQ(r.error, "AuditVerify requires a durable kvs backend (no persist dir configured)");
  EXPECT_EQ(call(st, Method::make_AuditVerify(), "nope").error, "Graph 'nope' not found");
}

// Mining writes only with writeback set, and for two of them only with
// the algorithms that write; the params are read as declared.
TEST(Dispatch, RequestIsWriteReadsTheWritebackParams) {
  namespace m = ov::method;

  struct Case {
    const char* what;
    Method method;
    bool write;
  };
  const Case cases[] = {
      {"add node", Method::make_AddNode({.node_id = "n", .properties_msgpack = {0x80}}), true},
      {"has node", Method::make_HasNode({.node_id = "n"}), false},
      {"cluster, no writeback", Method::make_MineCluster({}), false},
      {"cluster, writeback", Method::make_MineCluster({.writeback = true}), true},
      {"text tfidf, writeback", Method::make_MineText({.algorithm = m::TextMiningAlgorithm::Tfidf, .writeback = true}),
       false},
      {"text lda, writeback", Method::make_MineText({.algorithm = m::TextMiningAlgorithm::Lda, .writeback = true}),
       true},
      {"subgraph gspan, writeback",
       Method::make_MineSubgraph({.algorithm = m::SubgraphAlgorithm::Gspan, .writeback = true}), true},
      {"subgraph motif, writeback",
       Method::make_MineSubgraph({.algorithm = m::SubgraphAlgorithm::Motif, .writeback = true}), false},
      {"cypher create", Method::make_CypherQuery({.query = "CREATE (n)"}), true},
      {"cypher match", Method::make_CypherQuery({.query = "MATCH (n) RETURN n"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(d::request_is_write(c.method), c.write) << c.what;
}

TEST(Dispatch, AuthenticatedEntrySkipsTheTokenButKeepsAccessChecks) {
  auto st = make_state();
  st->write([](ov::server::ServerState& s) { s.auth_secret = "sekrit"; });
  auto as = [&](Method m, std::string graph, std::optional<std::string> verified, std::string claimed = "") {
    tr::Request r;
    r.id = 7;
    r.graph = std::move(graph);
    if (!claimed.empty()) r.agent_id = claimed;
    r.method = std::move(m);
    return d::dispatch_authenticated(std::move(r), std::move(verified), st);
  };
  // The token road refuses a request without a token; the entry for callers
  // that verified their peer themselves does not ask for one.
  EXPECT_EQ(call(st, Method::make_Ping()).error, "Authentication failed");
  auto pong = as(Method::make_Ping(), "g", std::nullopt);
  EXPECT_EQ(std::get<std::string>(*pong.result), "pong");
  EXPECT_EQ(pong.id, 7u);

  using ov::method::AgentRole;
  ASSERT_FALSE(as(Method::make_CreateGraph({.graph_name = "alice-g", .graph_type = ov::method::GraphType::Agent}), "x",
                  "alice").error);
  ASSERT_FALSE(as(Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(), .teams = {},
                                                  .signature = "", .roles = {}}), "x", std::nullopt).error);
  ASSERT_FALSE(as(Method::make_RegisterIdentity({.agent_id = "bob", .role = AgentRole::make_Agent(), .teams = {},
                                                  .signature = "", .roles = {}}), "x", "root").error);
  EXPECT_FALSE(as(Method::make_NodeCount(), "alice-g", "alice").error);
  // The verified agent counts, never the one the request claims.
  EXPECT_EQ(as(Method::make_NodeCount(), "alice-g", "bob", "alice").error,
            "ACCESS_DENIED: agent 'bob' lacks Read access to graph 'alice-g'");
}

// Every member of the report and of its rows is written, also when zero.
TEST(Dispatch, ResourceStatsWritesEveryMember) {
  auto st = make_state();
  ASSERT_FALSE(call(st, Method::make_CreateGraph({.graph_name = "acme:g", .graph_type = ov::method::GraphType::Team}))
                   .error);
  auto reply = call(st, Method::make_ResourceStats());
  auto report = json_of(reply);
  ASSERT_TRUE(report);
  auto keys = [](const ov::codec::Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.as_object()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(*report),
            (std::vector<std::string>{"budget_evictions_total", "budget_hibernations_total", "global_ceiling_bytes",
                                      "graph_count", "graphs", "hibernated_graphs", "in_flight",
                                      "inflight_permits_available", "process_rss_bytes", "resident_graphs",
                                      "tenant_count", "tenants", "total_edges", "total_memory_bytes",
                                      "total_nodes"}));
  const auto& graphs = report->as_object().at("graphs").as_array();
  const auto& tenants = report->as_object().at("tenants").as_array();
  ASSERT_FALSE(graphs.empty());
  ASSERT_EQ(tenants.size(), report->as_object().at("tenant_count").as_uint());
  EXPECT_EQ(keys(graphs[0]),
            (std::vector<std::string>{"edges", "graph", "hibernated", "memory_bytes", "nodes", "tenant"}));
  EXPECT_EQ(keys(tenants[0]), (std::vector<std::string>{"budget_bytes", "edges", "graphs", "hibernated_graphs",
                                                        "memory_bytes", "nodes", "over_budget", "resident_graphs",
                                                        "tenant"}));
  bool acme = false;
  for (const auto& t : tenants) acme |= t.as_object().at("tenant").as_string() == "acme";
  EXPECT_TRUE(acme);
}
