// The native transport served in-process on a loopback socket.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <thread>

#include "ov/codec/msgpack.hpp"
#include "reply_codec.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/hex.hpp"
#include "server/config/auth.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/dispatch/qos.hpp"
#include "server/transport/connection.hpp"
#include "server/transport/frame.hpp"
#include "test_backend.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace tr = ov::server::transport;
using ov::codec::Writer;
using ov::server::ServerState;
using ov::server::StateHandle;

namespace {

ServerState base_state(std::uint64_t inflight = 1024, std::uint64_t read_lane = 4) {
  ServerState s;
  s.inflight = std::make_shared<ov::server::PermitPool>(inflight);
  s.read_lane = std::make_shared<ov::server::PermitPool>(read_lane);
  s.graph_inflight = std::make_shared<ov::server::GraphPermitMap>();
  s.per_graph_limit = 64;
  s.write_gate = std::make_shared<ov::server::WriteGate>();
  s.registry = ov::server::dispatch::make_graph_registry();
  return s;
}

class LoopbackServer {
 public:
  LoopbackServer(ServerState s, tr::ConnectionOptions opts = {})
      : io_(4), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        state_(ov::server::make_state_handle(std::move(s))), opts_(opts) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServer() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  const StateHandle& state() const { return state_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, tr::serve_rpc_connection(std::move(sock), state_, opts_), asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  StateHandle state_;
  tr::ConnectionOptions opts_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

using transport_test::Reply;

std::string hex(const tr::Bytes& b) {
  return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

class Client {
 public:
  explicit Client(std::uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send_body(const tr::Bytes& body) {
    auto f = tr::make_frame(ov::codec::ByteView(body.data(), body.size()));
    asio::write(sock_, asio::buffer(f));
  }
  void send_raw(const tr::Bytes& bytes) { asio::write(sock_, asio::buffer(bytes)); }
  Reply read() {
    Reply r;
    std::uint8_t head[4];
    boost::system::error_code ec;
    asio::read(sock_, asio::buffer(head), ec);
    if (ec) {
      r.eof = true;
      return r;
    }
    tr::Bytes body(tr::frame_length(head));
    asio::read(sock_, asio::buffer(body), ec);
    if (ec) {
      r.eof = true;
      return r;
    }
    r = transport_test::parse_reply(body);
    return r;
  }
  Reply call(const tr::Bytes& body) {
    send_body(body);
    return read();
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

tr::Bytes req(std::uint64_t id, std::string graph, std::string token, std::string method,
              std::function<void(Writer&)> params = nullptr, std::optional<std::string> agent = std::nullopt) {
  Writer w;
  w.write_map_header(4 + (params ? 1 : 0) + (agent ? 1 : 0));
  w.write_str("id");
  w.write_uint(id);
  w.write_str("graph");
  w.write_str(graph);
  w.write_str("auth_token");
  w.write_str(token);
  if (agent) {
    w.write_str("agent_id");
    w.write_str(*agent);
  }
  w.write_str("method");
  w.write_str(method);
  if (params) {
    w.write_str("params");
    params(w);
  }
  return w.take();
}

std::function<void(Writer&)> node_params(std::string id, std::optional<tr::Bytes> props = std::nullopt) {
  return [id, props](Writer& w) {
    w.write_map_header(props ? 2 : 1);
    w.write_str("node_id");
    w.write_str(id);
    if (props) {
      w.write_str("properties_msgpack");
      w.write_bin(ov::codec::ByteView(props->data(), props->size()));
    }
  };
}

const std::string kPong = "a4706f6e67";
const std::string kOk = "a26f6b";

}  // namespace

TEST(NativeTransport, EmptyFrameIsAnsweredWithIdZeroAndTheConnectionGoesOn) {
  LoopbackServer srv(base_state());
  Client c(srv.port());
  c.send_raw({0, 0, 0, 0});
  Reply bad = c.read();
  EXPECT_EQ(bad.id, 0u);
  EXPECT_EQ(bad.error, "Invalid request MsgPack: IO error while reading marker: failed to fill whole buffer");
  EXPECT_FALSE(bad.result);

  Reply ping = c.call(req(7, "g", "", "Ping"));
  EXPECT_EQ(ping.id, 7u);
  ASSERT_TRUE(ping.result);
  EXPECT_EQ(hex(*ping.result), kPong);
  EXPECT_FALSE(ping.error);

  Reply missing = c.call(req(8, "g", "", "AddNode"));
  EXPECT_EQ(missing.id, 0u);
  EXPECT_EQ(missing.error, "Invalid request MsgPack: missing field `params`");

  // The method as a one-entry map keyed by its catalogue index.
  Writer w;
  w.write_map_header(4);
  w.write_str("id"); w.write_uint(9);
  w.write_str("graph"); w.write_str("g");
  w.write_str("auth_token"); w.write_str("");
  w.write_str("method"); w.write_map_header(1); w.write_uint(127); w.write_nil();
  Reply by_index = c.call(w.take());
  EXPECT_EQ(by_index.id, 9u);
  EXPECT_EQ(hex(by_index.result.value_or(tr::Bytes{})), kPong);
}

TEST(NativeTransport, AddNodeThenGetNodeProperties) {
  LoopbackServer srv(base_state());
  Client c(srv.port());
  const tr::Bytes props{0x81, 0xa1, 0x6b, 0x01};
  Reply add = c.call(req(1, "__commons__", "", "AddNode", node_params("a", props)));
  ASSERT_FALSE(add.error) << *add.error;
  EXPECT_EQ(hex(add.result.value()), kOk);

  Reply get = c.call(req(2, "__commons__", "", "GetNodeProperties", node_params("a")));
  ASSERT_TRUE(get.result);
  EXPECT_EQ(hex(*get.result), "c404" + hex(props));

  Reply unknown = c.call(req(3, "__commons__", "", "GetNodeProperties", node_params("zz")));
  ASSERT_TRUE(unknown.result);
  EXPECT_EQ(hex(*unknown.result), "c0");

  Reply nope = c.call(req(4, "nope", "", "GetNodeProperties", node_params("a")));
  EXPECT_EQ(nope.id, 4u);
  EXPECT_EQ(nope.error, "Graph 'nope' not found");

  Reply unbuilt = c.call(req(5, "__commons__", "", "ParseFile", [](Writer& w) {
    w.write_map_header(2);
    w.write_str("file_path");
    w.write_str("x");
    w.write_str("source");
    w.write_bin(std::string_view("y"));
  }));
  EXPECT_EQ(unbuilt.id, 5u);
  ASSERT_TRUE(unbuilt.error);
  EXPECT_NE(unbuilt.error->find("not available"), std::string::npos);
}

TEST(NativeTransport, GraphLifecycle) {
  LoopbackServer srv(base_state());
  Client c(srv.port());
  auto create = [](std::string name) {
    return [name](Writer& w) {
      w.write_map_header(2);
      w.write_str("graph_name"); w.write_str(name);
      w.write_str("graph_type"); w.write_str("Global");
    };
  };
  Reply made = c.call(req(1, "x", "", "CreateGraph", create("g1")));
  ASSERT_FALSE(made.error) << *made.error;
  Reply again = c.call(req(2, "x", "", "CreateGraph", create("g1")));
  EXPECT_EQ(again.error, "Graph 'g1' already exists");
  const tr::Bytes props{0x80};
  EXPECT_FALSE(c.call(req(3, "g1", "", "AddNode", node_params("n", props))).error);
  Reply has = c.call(req(4, "g1", "", "HasNode", node_params("n")));
  EXPECT_EQ(hex(has.result.value()), "c3");
  Reply del_commons = c.call(req(5, "x", "", "DeleteGraph", [](Writer& w) {
    w.write_map_header(1); w.write_str("graph_name"); w.write_str("__commons__");
  }));
  EXPECT_EQ(del_commons.error, "Cannot delete the __commons__ graph");
  Reply del = c.call(req(6, "x", "", "DeleteGraph", [](Writer& w) {
    w.write_map_header(1); w.write_str("graph_name"); w.write_str("g1");
  }));
  EXPECT_FALSE(del.error);
  EXPECT_EQ(c.call(req(7, "g1", "", "HasNode", node_params("n"))).error, "Graph 'g1' not found");
}

TEST(NativeTransport, AuthenticationAndReplay) {
  ServerState s = base_state();
  s.auth_secret = "s3cret";
  LoopbackServer srv(std::move(s));
  Client c(srv.port());

  Reply bad = c.call(req(7, "g", "not-a-token", "Ping"));
  EXPECT_EQ(bad.id, 7u);
  EXPECT_EQ(bad.error, "Authentication failed");
  EXPECT_FALSE(bad.result);

  auto raw = ov::server::hmac_sha256_raw("s3cret", "7");
  Reply legacy = c.call(req(7, "g", ov::util::to_hex(raw), "Ping"));
  EXPECT_EQ(hex(legacy.result.value_or(tr::Bytes{})), kPong);

  // A signed envelope: accepted once, refused when replayed.
  ov::server::EnvelopeV1 env;
  env.timestamp = std::uint64_t(std::time(nullptr));
  env.nonce = "nonce-" + std::to_string(std::random_device{}());
  auto m = ov::method::method_msgpack_bytes(ov::method::Method::make_Ping());
  auto d = ov::util::sha256(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
  std::string digest = ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  std::string mac = ov::util::to_hex(
      ov::server::hmac_sha256_raw("s3cret", ov::server::envelope_mac_input(7, "g", "Ping", digest, env)));
  std::string json = R"({"audience":"","tenant":"","principal":"","timestamp":)" + std::to_string(env.timestamp) +
                     R"(,"nonce":")" + env.nonce + R"(","idempotency_key":"","mac":")" + mac + R"("})";
  std::string token = "ov1." + ov::util::to_hex(json);
  Reply first = c.call(req(7, "g", token, "Ping"));
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(hex(*first.result), kPong);
  Reply replay = c.call(req(7, "g", token, "Ping"));
  EXPECT_EQ(replay.error, "nonce already used (replay rejected)");
}

TEST(NativeTransport, ShutdownEndsOnlyItsOwnConnection) {
  LoopbackServer srv(base_state());
  Client a(srv.port());
  Client b(srv.port());
  EXPECT_EQ(hex(b.call(req(1, "g", "", "Ping")).result.value()), kPong);
  Reply bye = a.call(req(2, "g", "", "Shutdown"));
  EXPECT_EQ(bye.id, 2u);
  EXPECT_EQ(hex(bye.result.value()), "ad7368757474696e675f646f776e");  // "shutting_down"
  EXPECT_TRUE(a.read().eof);
  EXPECT_EQ(hex(b.call(req(3, "g", "", "Ping")).result.value()), kPong);
  Client fresh(srv.port());
  EXPECT_EQ(hex(fresh.call(req(4, "g", "", "Ping")).result.value()), kPong);
}

TEST(NativeTransport, BusyWhenNoPermitIsFree) {
  LoopbackServer srv(base_state(/*inflight=*/0, /*read_lane=*/1));
  Client c(srv.port());
  // A read still gets the reserved lane; a write is refused with its own id.
  EXPECT_EQ(hex(c.call(req(1, "g", "", "Ping")).result.value()), kPong);
  Reply busy = c.call(req(2, "__commons__", "", "AddNode", node_params("a", tr::Bytes{0x80})));
  EXPECT_EQ(busy.id, 2u);
  EXPECT_EQ(busy.error, "BUSY: server at capacity, retry with backoff");
  EXPECT_EQ(hex(c.call(req(3, "g", "", "Ping")).result.value()), kPong);
}

TEST(NativeTransport, OversizedFrameClosesTheConnectionUnread) {
  tr::ConnectionOptions o;
  o.max_frame_bytes = 1024;
  LoopbackServer srv(base_state(), o);
  Client c(srv.port());
  c.send_raw({0x00, 0x00, 0x08, 0x00});  // announces 2048 bytes
  EXPECT_TRUE(c.read().eof);
  Client d(srv.port());
  EXPECT_EQ(hex(d.call(req(1, "g", "", "Ping")).result.value()), kPong);
}

TEST(NativeTransport, ClientThatStopsReadingGivesItsPermitsBack) {
  tr::ConnectionOptions o;
  o.slots = 2;
  o.reply_stall_timeout = std::chrono::milliseconds(200);
  LoopbackServer srv(base_state(/*inflight=*/100, /*read_lane=*/0), o);
  Client c(srv.port());
  // A 1 MiB node so that unread replies fill the socket buffers quickly.
  Writer pw;
  pw.write_map_header(1);
  pw.write_str("k");
  pw.write_bin(std::string(1 << 20, 'x'));
  tr::Bytes props = pw.take();
  ASSERT_FALSE(c.call(req(1, "__commons__", "", "AddNode", node_params("big", props))).error);
  for (int i = 0; i < 150; ++i) c.send_body(req(10 + i, "__commons__", "", "GetNodeProperties", node_params("big")));
  auto pool = srv.state()->read([](const ServerState& s) { return s.inflight; });
  // Never read again: the stalled connection is closed and every permit returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool saw_held = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pool->available() < 100) saw_held = true;
    if (saw_held && pool->available() == 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(saw_held);
  EXPECT_EQ(pool->available(), 100u);
  // Other clients are still served.
  Client d(srv.port());
  EXPECT_EQ(hex(d.call(req(1, "g", "", "Ping")).result.value()), kPong);
}

TEST(NativeTransport, QualityOfServiceRefusalCarriesTheRequestId) {
  tr::ConnectionOptions o;
  o.qos = std::make_shared<ov::server::dispatch::QosState>(
      ov::server::dispatch::QosSettings{.capacity = 8, .tenant_quota = 1, .read_reserve = 1, .write_reserve = 1});
  LoopbackServer srv(base_state(), o);
  Client c(srv.port());
  EXPECT_EQ(hex(c.call(req(1, "g", "", "Ping")).result.value()), kPong);
  // The graph "g" is the tenant of a request without agent; hold its one ticket.
  // The first request's ticket is released just after its reply is sent,
  // so wait until the tenant's one ticket can be taken.
  auto held = o.qos->admit("g", ov::server::dispatch::QosClass::Read);
  for (int i = 0; i < 200 && !std::holds_alternative<ov::server::dispatch::QosTicket>(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = o.qos->admit("g", ov::server::dispatch::QosClass::Read);
  }
  ASSERT_TRUE(std::holds_alternative<ov::server::dispatch::QosTicket>(held));
  Reply busy = c.call(req(2, "g", "", "Ping"));
  EXPECT_EQ(busy.id, 2u);
  EXPECT_EQ(busy.error, "BUSY: QoS per-tenant quota exhausted, retry with backoff");
  // Another agent is another tenant.
  EXPECT_EQ(hex(c.call(req(3, "g", "", "Ping", nullptr, std::string("agent-x"))).result.value()), kPong);
}

TEST(NativeTransport, RepliesLeaveInCompletionOrder) {
  auto backend = std::make_shared<transport_test::RecordingBackend>();
  backend->checkpoint_delay = std::chrono::milliseconds(300);
  ServerState s = base_state();
  s.backend = backend;
  LoopbackServer srv(std::move(s));
  Client c(srv.port());
  c.send_body(req(1, "g", "", "Checkpoint"));
  c.send_body(req(2, "g", "", "Ping"));
  Reply first = c.read();
  Reply second = c.read();
  EXPECT_EQ(first.id, 2u);
  EXPECT_EQ(hex(first.result.value()), kPong);
  EXPECT_EQ(second.id, 1u);
  EXPECT_EQ(hex(second.result.value()), "b5" + ov::util::to_hex("checkpoint_complete:3"));
}

TEST(NativeTransport, FrameCapSetting) {
  const std::uint64_t fallback = tr::ConnectionOptions{}.max_frame_bytes;
  const struct {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"1024", 1024}, {"+2048", 2048}, {"0", fallback}, {"", fallback}, {"12x", fallback}, {"-5", fallback},
      {"99999999999999999999999", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("ORVANE_MAX_FRAME_BYTES", c.text, 1);
    EXPECT_EQ(tr::default_connection_options().max_frame_bytes, c.want);
  }
  ::unsetenv("ORVANE_MAX_FRAME_BYTES");
  EXPECT_EQ(tr::default_connection_options().max_frame_bytes, fallback);
}
