// The native protocol against a running orvane_server on loopback.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "blackbox_client.hpp"
#include "ov/method/method.hpp"
#include "ov/util/crypto.hpp"
#include "server/config/auth.hpp"

using ov::codec::Writer;
using ov::method::GraphType;
using ov::method::Method;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using transport_test::hex;
using transport_test::loopback;
using transport_test::Reply;
using transport_test::request;
using Bytes = std::vector<std::uint8_t>;

namespace {

ServerOptions options(uint16_t port, std::optional<std::string> secret) {
  return transport_test::loopback_options(port, {}, secret);
}

// Here a request that cannot be sent fails the test.
struct Conn : transport_test::Conn {
  using transport_test::Conn::Conn;
  Reply call(const Bytes& body) {
    send_body(body);
    return read();
  }
};

const std::string kPong = "a4706f6e67";

}  // namespace

TEST(NativeProtocol, EndToEndInInsecureMode) {
  uint16_t port = ov::testing::free_loopback_port();
  ServerProcess p(options(port, std::nullopt));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  ASSERT_TRUE(c.ok());

  c.send_raw({0, 0, 0, 0});
  Reply empty = c.read();
  EXPECT_EQ(empty.id, 0u);
  EXPECT_EQ(empty.error, "Invalid request MsgPack: IO error while reading marker: failed to fill whole buffer");

  Reply ping = c.call(request(7, "g", "", "Ping"));
  EXPECT_EQ(ping.id, 7u);
  EXPECT_EQ(hex(ping.result.value_or(Bytes{})), kPong);

  Writer w;
  w.write_map_header(4);
  w.write_str("id"); w.write_uint(7);
  w.write_str("graph"); w.write_str("g");
  w.write_str("auth_token"); w.write_str("");
  w.write_str("method"); w.write_map_header(1); w.write_uint(127); w.write_nil();
  EXPECT_EQ(hex(c.call(w.take()).result.value_or(Bytes{})), kPong);

  EXPECT_EQ(c.call(request(8, "__commons__", "", "AddNode")).error,
            "Invalid request MsgPack: missing field `params`");

  const Bytes props{0x81, 0xa1, 0x6b, 0x01};
  auto node = [&](const char* id, bool with_props) {
    return [=](Writer& pw) {
      pw.write_map_header(with_props ? 2 : 1);
      pw.write_str("node_id");
      pw.write_str(id);
      if (with_props) {
        pw.write_str("properties_msgpack");
        pw.write_bin(ov::codec::ByteView(props.data(), props.size()));
      }
    };
  };
  Reply add = c.call(request(9, "__commons__", "", "AddNode", node("a", true)));
  EXPECT_EQ(hex(add.result.value_or(Bytes{})), "a26f6b");
  EXPECT_EQ(hex(c.call(request(10, "__commons__", "", "GetNodeProperties", node("a", false))).result.value_or(Bytes{})),
            "c404" + hex(props));
  EXPECT_EQ(hex(c.call(request(11, "__commons__", "", "GetNodeProperties", node("zz", false))).result.value_or(Bytes{})),
            "c0");
  EXPECT_EQ(c.call(request(12, "nope", "", "GetNodeProperties", node("a", false))).error, "Graph 'nope' not found");

  // Shutdown answers and closes only its own connection.
  Conn other(port);
  Reply bye = c.call(request(13, "g", "", "Shutdown"));
  EXPECT_EQ(hex(bye.result.value_or(Bytes{})), "ad7368757474696e675f646f776e");
  EXPECT_TRUE(c.read().eof);
  EXPECT_EQ(hex(other.call(request(14, "g", "", "Ping")).result.value_or(Bytes{})), kPong);
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

TEST(NativeProtocol, AuthenticationWithASecret) {
  uint16_t port = ov::testing::free_loopback_port();
  const std::string secret = "blackbox-secret";
  ServerProcess p(options(port, secret));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  Reply bad = c.call(request(7, "g", "bad", "Ping"));
  EXPECT_EQ(bad.id, 7u);
  EXPECT_EQ(bad.error, "Authentication failed");

  auto raw = ov::server::hmac_sha256_raw(secret, "7");
  EXPECT_EQ(hex(c.call(request(7, "g", hex(raw), "Ping")).result.value_or(Bytes{})), kPong);

  // A signed envelope is accepted once; its replay is refused.
  ov::server::EnvelopeV1 env;
  env.timestamp = std::uint64_t(std::time(nullptr));
  env.nonce = "bb-" + std::to_string(std::random_device{}());
  auto m = ov::method::method_msgpack_bytes(ov::method::Method::make_Ping());
  auto d = ov::util::sha256(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
  std::string digest = hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  std::string mac = hex(ov::server::hmac_sha256_raw(secret, ov::server::envelope_mac_input(7, "g", "Ping", digest, env)));
  std::string json = R"({"audience":"","tenant":"","principal":"","timestamp":)" + std::to_string(env.timestamp) +
                     R"(,"nonce":")" + env.nonce + R"(","idempotency_key":"","mac":")" + mac + R"("})";
  std::string token = "ov1." + hex(json);
  EXPECT_EQ(hex(c.call(request(7, "g", token, "Ping")).result.value_or(Bytes{})), kPong);
  EXPECT_EQ(c.call(request(7, "g", token, "Ping")).error, "nonce already used (replay rejected)");
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

// Listings show stored properties as JSON; a byte string in them reads as
// the array of its byte values, and the other properties still show.
TEST(NativeProtocol, ListingsRenderByteStringProperties) {
  uint16_t port = ov::testing::free_loopback_port();
  ServerProcess p(options(port, std::nullopt));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  const std::uint8_t raw[] = {1, 2};
  auto props = [&](Writer& w) {  // {label: "L", b: bin [1, 2], x: 1}
    w.write_map_header(3);
    w.write_str("label");
    w.write_str("L");
    w.write_str("b");
    w.write_bin(ov::codec::ByteView(raw, 2));
    w.write_str("x");
    w.write_uint(1);
  };
  Writer pw;
  props(pw);
  const Bytes stored = pw.take();
  ASSERT_FALSE(
      c.call(request(1, "g", "", Method::make_CreateGraph({.graph_name = "g", .graph_type = GraphType::Team}))).error);
  ASSERT_FALSE(c.call(request(2, "g", "", Method::make_AddNode({.node_id = "n", .properties_msgpack = stored}))).error);
  ASSERT_FALSE(c.call(request(3, "g", "",
                              Method::make_AddEdge({.source_id = "n", .target_id = "n", .properties_msgpack = stored})))
                   .error);

  auto json_props = [](Writer& w) {  // keys in byte order
    w.write_map_header(3);
    w.write_str("b");
    w.write_array_header(2);
    w.write_uint(1);
    w.write_uint(2);
    w.write_str("label");
    w.write_str("L");
    w.write_str("x");
    w.write_uint(1);
  };
  auto node_row = [&](Writer& w) {
    w.write_array_header(1);
    w.write_array_header(2);
    w.write_str("n");
    json_props(w);
  };
  struct Case {
    const char* what;
    Method method;
    std::function<void(Writer&)> expected;
  };
  const Case cases[] = {
      {"GetNodes", Method::make_GetNodes(), node_row},
      {"GetNodesByLabel", Method::make_GetNodesByLabel({.label = "", .limit = 10}), node_row},  // every node
      {"UnionGetNodesByLabel", Method::make_UnionGetNodesByLabel({.graphs = {"g"}, .label = "", .limit = 10}),
       node_row},
      {"GetEdgeProperties", Method::make_GetEdgeProperties({.source_id = "n", .target_id = "n"}),
       [&](Writer& w) {
         w.write_array_header(1);
         json_props(w);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Writer want;
    k.expected(want);
    Reply r = c.call(request(9, "g", "", k.method));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(hex(r.result.value_or(Bytes{})), hex(want.take()));
  }
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

// Acknowledged writes survive a SIGKILL, graphs keep their name and type,
// and a deleted graph stays deleted, on both durable backends.
class DurableRestart : public ::testing::TestWithParam<std::string> {};

TEST_P(DurableRestart, KillRestartKeepsAcknowledgedState) {
  ScratchDir dir("durable");
  auto start = [&](uint16_t port) {
    ServerOptions o = options(port, std::nullopt);
    o.args.push_back("--persist-dir");
    o.args.push_back(dir.path.string());
    o.env["ORVANE_PERSIST_BACKEND"] = GetParam();
    o.env["ORVANE_WAL_FSYNC"] = "each";
    o.env["ORVANE_KVS_SHARDS"] = "3";
    return o;
  };
  auto create = [](const char* name) {
    return Method::make_CreateGraph({.graph_name = name, .graph_type = GraphType::Team});
  };
  auto node = [](const std::string& id) { return Method::make_AddNode({.node_id = id, .properties_msgpack = {0x80}}); };
  {
    uint16_t port = ov::testing::free_loopback_port();
    ServerProcess p(start(port));
    ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
    Conn c(port);
    ASSERT_FALSE(c.call(request(1, "team:alpha", "", create("team:alpha"))).error);
    ASSERT_FALSE(c.call(request(2, "doomed", "", create("doomed"))).error);
    for (int i = 0; i < 20; ++i)
      ASSERT_FALSE(c.call(request(10 + i, "team:alpha", "", node("n" + std::to_string(i)))).error);
    ASSERT_FALSE(c.call(request(40, "doomed", "", Method::make_DeleteGraph({.graph_name = "doomed"}))).error);
    p.kill_now();
  }
  uint16_t port = ov::testing::free_loopback_port();
  ServerProcess p(start(port));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  for (int i = 0; i < 20; ++i) {
    Reply r = c.call(request(100 + i, "team:alpha", "", Method::make_HasNode({.node_id = "n" + std::to_string(i)})));
    EXPECT_EQ(hex(r.result.value_or(Bytes{})), "c3") << i << " " << r.error.value_or("");
  }
  Reply list = c.call(request(200, "x", "", "ListGraphs"));
  std::string listed = hex(list.result.value_or(Bytes{}));
  EXPECT_NE(listed.find(hex(std::string_view("team:alpha"))), std::string::npos) << listed;
  EXPECT_NE(listed.find(hex(std::string_view("Team"))), std::string::npos) << listed;
  EXPECT_EQ(listed.find(hex(std::string_view("doomed"))), std::string::npos) << listed;
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, DurableRestart, ::testing::Values("kvs", "snapshot"));

// A restart with another at-rest key refuses to start and leaves the stored
// data readable with the right key.
TEST(DurableRestartEncrypted, WrongKeyRefusesAndKeepsData) {
  ScratchDir dir("encrypted");
  auto start = [&](uint16_t port, const char* key) {
    ServerOptions o = options(port, std::nullopt);
    o.args.push_back("--persist-dir");
    o.args.push_back(dir.path.string());
    o.env["ORVANE_KVS_SHARDS"] = "3";
    o.env["ORVANE_ENCRYPTION_KEY"] = key;
    return o;
  };
  const auto node = Method::make_AddNode({.node_id = "n1", .properties_msgpack = {0x80}});
  const auto has = Method::make_HasNode({.node_id = "n1"});
  {
    uint16_t port = ov::testing::free_loopback_port();
    ServerProcess p(start(port, "first key"));
    ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text();
    std::string out = p.stdout_text();
    size_t enabled = 0;
    for (size_t at = out.find("kvs encryption-at-rest ENABLED"); at != std::string::npos;
         at = out.find("kvs encryption-at-rest ENABLED", at + 1))
      ++enabled;
    EXPECT_EQ(enabled, 3u);
    Conn c(port);
    ASSERT_FALSE(c.call(request(1, "__commons__", "", node)).error);
    p.kill_now();
  }
  {
    ServerProcess p(start(ov::testing::free_loopback_port(), "second key"));
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.stderr_text().find("decryption failed (wrong key or tampered ciphertext)"), std::string::npos)
        << p.stderr_text();
  }
  uint16_t port = ov::testing::free_loopback_port();
  ServerProcess p(start(port, "first key"));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stderr_text();
  Conn c(port);
  EXPECT_EQ(hex(c.call(request(2, "__commons__", "", has)).result.value_or(Bytes{})), "c3");
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}
