// SPARQL updates through ApplyMutation, seen by a native client: counts,
// the LOAD refusal, parse errors, and writes of a failing update that stay
// and survive a crash under commit-before-acknowledge.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "blackbox_client.hpp"
#include "ov/codec/json.hpp"

using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using transport_test::Conn;
using transport_test::loopback;
using transport_test::Reply;
using transport_test::request;
using Bytes = std::vector<std::uint8_t>;
using ov::method::Method;

namespace {

Method update(const std::string& query) {
  return Method::make_ApplyMutation({.event_type = "sparql", .query = query});
}

Method edge(const std::string& s, const std::string& t) {
  return Method::make_HasEdge({.source_id = s, .target_id = t});
}

std::string json_of(const Reply& r) {
  if (!r.result) return "error: " + r.error.value_or("none");
  ov::codec::Reader rd(ov::codec::ByteView(r.result->data(), r.result->size()));
  auto j = ov::codec::read_json(rd);
  return j.ok() ? ov::codec::to_json_text(*j) : "undecodable";
}

TEST(SparqlUpdateSurface, ApplyMutationRepliesAndRefusals) {
  auto port = ov::testing::free_loopback_port();
  ServerProcess p(transport_test::loopback_options(port));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  EXPECT_EQ(json_of(c.call(
                request(1, "__commons__", "", update("INSERT DATA { <urn:a> <urn:p> <urn:b> . <urn:a> <urn:n> \"x\" }")))),
            "{\"deleted\":0,\"inserted\":2,\"operations\":1}");
  EXPECT_EQ(c.call(request(2, "__commons__", "", update("LOAD <http://h/x>"))).error,
            "ApplyMutation: update failed: LOAD <http://h/x>: remote-URL load is not supported from the engine write "
            "path (use AddTriples / source_sync); add SILENT to ignore");
  EXPECT_EQ(json_of(c.call(request(3, "__commons__", "", update("LOAD SILENT <http://h/x>")))),
            "{\"deleted\":0,\"inserted\":0,\"operations\":1}");
  auto bad = c.call(request(4, "__commons__", "", update("not sparql at all")));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->rfind("ApplyMutation: update failed: sparql update parse: ", 0), 0u) << *bad.error;
  // A typed match is written back as the simple literal.
  EXPECT_EQ(json_of(c.call(request(5, "__commons__", "",
                                   update("INSERT DATA { <urn:k> <urn:v> 42 } ; DELETE { ?s <urn:v> ?o } INSERT { ?s "
                                          "<urn:w> ?o } WHERE { ?s <urn:v> ?o }")))),
            "{\"deleted\":1,\"inserted\":2,\"operations\":2}");
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

TEST(SparqlUpdateSurface, WritesBeforeAFailureSurviveACrash) {
  ScratchDir dir("sparql-update");
  auto port = ov::testing::free_loopback_port();
  std::map<std::string, std::string> env{{"ORVANE_PERSIST_BACKEND", "kvs"}, {"ORVANE_KVS_AUTHORITATIVE", "1"}};
  auto start = [&] {
    ServerOptions o = transport_test::loopback_options(port, env);
    o.args.insert(o.args.end(), {"--persist-dir", dir.path.string()});
    return std::make_unique<ServerProcess>(o);
  };
  auto p = start();
  ASSERT_TRUE(p->wait_for_stdout("Listening on TCP: " + loopback(port))) << p->stdout_text() << p->stderr_text();
  {
    Conn c(port);
    auto r = c.call(request(
        1, "__commons__", "",
        update("INSERT DATA { <urn:a> <urn:p> <urn:b> . <urn:a> <urn:p> <urn:c> } ; LOAD <http://h/x>")));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("ApplyMutation: update failed: LOAD <http://h/x>", 0), 0u) << *r.error;
  }
  p->kill_now();
  p = start();
  ASSERT_TRUE(p->wait_for_stdout("Listening on TCP: " + loopback(port))) << p->stdout_text() << p->stderr_text();
  Conn c(port);
  for (const char* target : {"<urn:b>", "<urn:c>"}) {
    auto r = c.call(request(2, "__commons__", "", edge("<urn:a>", target)));
    ASSERT_TRUE(r.result) << r.error.value_or("");
    EXPECT_EQ(*r.result, Bytes{0xc3}) << target;  // true
  }
  EXPECT_EQ(p->interrupt_and_wait(), 0);
}

}  // namespace

// The plan's Reason stage classifies what SPARQL wrote: alice's bare type
// resolves against the target's namespace and inherits Employee at her 0.9.
TEST(SparqlUpdateSurface, ReasonStageReadsTheSubclassAxiom) {
  auto port = ov::testing::free_loopback_port();
  ServerProcess p(transport_test::loopback_options(port));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  // {"confidence": 0.9, "type": "Manager"}
  Bytes props{0x82, 0xaa, 'c', 'o', 'n', 'f', 'i', 'd', 'e', 'n', 'c', 'e', 0xcb, 0x3f, 0xec, 0xcc, 0xcc, 0xcc, 0xcc,
              0xcc, 0xcd, 0xa4, 't', 'y', 'p', 'e', 0xa7, 'M', 'a', 'n', 'a', 'g', 'e', 'r'};
  ASSERT_FALSE(c.call(request(1, "__commons__", "", Method::make_AddNode({.node_id = "alice", .properties_msgpack = props})))
                   .error);
  ASSERT_FALSE(c.call(request(2, "__commons__", "",
                              update("INSERT DATA { <urn:ex:onto#Manager> "
                                     "<http://www.w3.org/2000/01/rdf-schema#subClassOf> <urn:ex:onto#Employee> }")))
                   .error);
  ov::method::Plan plan{{ov::method::Op::make_Reason({"<urn:ex:onto#Employee>", ""})}};
  auto rows = c.call(request(3, "__commons__", "",
                             Method::make_UnifiedQuery({.plan = plan, .reorder_filter_selectivity = std::nullopt})));
  ASSERT_TRUE(rows.result) << rows.error.value_or("");
  // The rows as bytes: [["alice", 0.9 as a 32-bit float]]
  EXPECT_EQ(*rows.result, (Bytes{0xc4, 13, 0x91, 0x92, 0xa5, 'a', 'l', 'i', 'c', 'e', 0xca, 0x3f, 0x66, 0x66, 0x66}));
  auto text = [&](std::uint64_t id, const std::string& q) {
    auto r = c.call(request(id, "__commons__", "",
                            Method::make_UnifiedQueryText({.text = q, .reorder_filter_selectivity = std::nullopt})));
    return r.result ? *r.result : Bytes{};
  };
  EXPECT_EQ(text(4, "MATCH (:Manager) |> REASON <urn:ex:onto#Employee>"),
            (Bytes{0xc4, 9, 0x91, 0x92, 0xa5, 'a', 'l', 'i', 'c', 'e', 0xc0}));
  EXPECT_EQ(text(5, "MATCH (:Manager) |> REASON <urn:ex:onto#Other>"), (Bytes{0xc4, 1, 0x90}));
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}
