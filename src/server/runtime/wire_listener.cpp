#include "server/runtime/wire_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ov/util/log.hpp"
#include "server/config/settings.hpp"
#include "server/net/tcp.hpp"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace ov::server {
namespace {
asio::awaitable<void> wire_connection_task(WireConnectionFn serve, tcp::socket socket, tcp::endpoint peer) {
  try {
    co_await serve(std::move(socket), std::move(peer));
  } catch (const std::exception&) {
    // a connection's failure stays inside its own task
  }
}
}  // namespace

asio::awaitable<void> run_wire_listener(std::string addr, WireListenerSpec spec, WireConnectionFn serve) {
  auto bound = co_await net::bind_listener(addr);
  if (!bound.ok()) {
    ov::log::error("orvane_server", fmt::runtime(spec.error_line), bound.message());
    co_return;
  }
  auto acceptor = std::move(bound).value();
  ov::log::info(spec.banner_target, fmt::runtime(spec.banner), addr);
  auto io = co_await asio::this_coro::executor;
  for (;;) {
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor->async_accept(io, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      ov::log::error("orvane_server", fmt::runtime(spec.error_line), ec.message());
      co_return;
    }
    asio::co_spawn(io, wire_connection_task(serve, std::move(socket), peer), asio::detached);
  }
}

std::string wire_default_graph(const char* env_name) {
  auto v = env_value(env_name);
  return v ? *v : std::string("__commons__");
}

uint32_t next_mysql_connection_id() {
  static std::atomic<uint32_t> counter{1};
  return counter.fetch_add(1);
}

}  // namespace ov::server
