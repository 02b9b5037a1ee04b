// Listener address parsing and the shutdown signal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/net/tcp.hpp"
#include "server/runtime/shutdown.hpp"
#include "server/runtime/wire_listener.hpp"

#include <cstdlib>
#include <thread>

using namespace ov::server;

TEST(ListenerAddress, SplitHostPort) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: an error
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", 80}, {"[::1]:9000", "::1", 9000}, {"localhost:0", "localhost", 0},
      {"127.0.0.1:65535", "127.0.0.1", 65535}, {"127.0.0.1:65536", nullptr, 0}, {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1", nullptr, 0}, {":80", nullptr, 0}, {"::1:80", nullptr, 0}, {"h:+80", nullptr, 0},
      {"h:8 0", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = net::split_host_port(c.addr);
    ASSERT_EQ(r.ok(), c.host != nullptr) << c.addr;
    if (c.host) {
      EXPECT_EQ(r.value().first, c.host);
      EXPECT_EQ(r.value().second, c.port);
    }
  }
}

namespace {
using BindResult = ov::Result<std::shared_ptr<net::tcp::acceptor>>;
boost::asio::awaitable<void> bind_into(std::string addr, std::optional<BindResult>* out) {
  out->emplace(co_await net::bind_listener(std::move(addr)));
}
}  // namespace

TEST(ListenerAddress, BindErrorsAndEphemeralPort) {
  boost::asio::io_context io;
  std::optional<BindResult> bad, ok;
  boost::asio::co_spawn(io, bind_into("127.0.0.1:99999", &bad), boost::asio::detached);
  boost::asio::co_spawn(io, bind_into("127.0.0.1:0", &ok), boost::asio::detached);
  io.run();
  ASSERT_TRUE(bad && ok);
  EXPECT_FALSE(bad->ok());
  ASSERT_TRUE(ok->ok()) << ok->message();
  EXPECT_NE(ok->value()->local_endpoint().port(), 0);
}

TEST(ShutdownSignalTest, RaiseWakesWaitersOnceAndLateWaitersRunAtOnce) {
  auto s = ShutdownSignal::create();
  int woken = 0;
  s->on_raise([&] { ++woken; });
  s->on_raise([&] { ++woken; });
  EXPECT_FALSE(s->requested());
  s->raise();
  EXPECT_TRUE(s->requested());
  EXPECT_EQ(woken, 2);
  s->raise();  // harmless
  EXPECT_EQ(woken, 2);
  s->on_raise([&] { ++woken; });
  EXPECT_EQ(woken, 3);
  s->connection_opened();
  s->connection_opened();
  s->connection_closed();
  EXPECT_EQ(s->active_connections(), 1u);
}

TEST(ShutdownSignalTest, AcceptLoopStopsWhenAlreadyRaised) {
  boost::asio::io_context io;
  auto s = ShutdownSignal::create();
  s->raise();
  StateHandle state = make_state_handle(ServerState{});
  auto done = boost::asio::co_spawn(io, serve_tcp("127.0.0.1:0", state, s, {}), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(done.get().ok());
  auto failed = boost::asio::co_spawn(io, serve_tcp("nonsense", state, s, {}), boost::asio::use_future);
  io.restart();
  io.run();
  EXPECT_FALSE(failed.get().ok());
}

TEST(WireListener, ServesConnectionsAndReportsBindFailure) {
  boost::asio::io_context io;
  // Find a free port by binding once, then let the wire bind it.
  std::optional<BindResult> probe;
  boost::asio::co_spawn(io, bind_into("127.0.0.1:0", &probe), boost::asio::detached);
  io.run();
  ASSERT_TRUE(probe && probe->ok());
  uint16_t port = probe->value()->local_endpoint().port();
  probe->value()->close();
  io.restart();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  int served = 0;
  WireConnectionFn serve = [&](net::tcp::socket s, net::tcp::endpoint peer) -> boost::asio::awaitable<void> {
    ++served;
    EXPECT_TRUE(peer.address().is_loopback());
    s.close();
    io.stop();  // one connection is enough
    co_return;
  };
  WireListenerSpec first_spec{"t", "test wire on {}", "test wire error: {}"};
  WireListenerSpec second_spec{"t", "second on {}", "second error: {}"};
  boost::asio::co_spawn(io, run_wire_listener(addr, first_spec, serve), boost::asio::detached);
  // A second listener on the same address fails its bind and ends.
  bool second_ended = false;
  boost::asio::co_spawn(io,
                        [&]() -> boost::asio::awaitable<void> {
                          co_await run_wire_listener(addr, second_spec, serve);
                          second_ended = true;
                        },
                        boost::asio::detached);
  std::thread client([port] {
    for (int i = 0; i < 200; ++i) {
      boost::asio::io_context cio;
      net::tcp::socket s(cio);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  io.run();
  client.join();
  EXPECT_EQ(served, 1);
  EXPECT_TRUE(second_ended);
}

TEST(WireListener, DefaultGraphAndConnectionIds) {
  ::unsetenv("OV_TEST_WIRE_GRAPH");
  EXPECT_EQ(wire_default_graph("OV_TEST_WIRE_GRAPH"), "__commons__");
  ::setenv("OV_TEST_WIRE_GRAPH", " Mixed ", 1);
  EXPECT_EQ(wire_default_graph("OV_TEST_WIRE_GRAPH"), " Mixed ");
  ::setenv("OV_TEST_WIRE_GRAPH", "", 1);
  EXPECT_EQ(wire_default_graph("OV_TEST_WIRE_GRAPH"), "");
  uint32_t a = next_mysql_connection_id();
  EXPECT_EQ(next_mysql_connection_id(), a + 1);
}
