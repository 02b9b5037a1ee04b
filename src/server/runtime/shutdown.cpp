#include "server/runtime/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sstream>

#include "ov/stream/recording.hpp"
#include "ov/util/log.hpp"
#include "platform/platform.hpp"
#include "server/net/tcp.hpp"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace ov::server {
namespace {
constexpr const char* kMain = "orvane_server";
constexpr const char* kTransport = "orvane::server::transport";
}  // namespace

void ShutdownSignal::raise() {
  requested_.exchange(true);
  std::vector<std::function<void()>> ws;
  {
    std::lock_guard g(mu_);
    ws.swap(waiters_);
  }
  for (auto& w : ws) w();
}

void ShutdownSignal::on_raise(std::function<void()> waiter) {
  {
    std::lock_guard g(mu_);
    if (!requested_.load()) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  waiter();
}

void start_ctrl_c_watcher(asio::thread_pool& pool, std::shared_ptr<ShutdownSignal> signal) {
  asio::post(pool, [signal] {
    while (!signal->requested()) {
      int s = ov::platform::wait_interrupt(std::chrono::milliseconds(200));
      if (s == 0) continue;
      ov::log::info(kMain, "Received Ctrl-C — graceful shutdown");
      signal->raise();
      return;
    }
  });
}

asio::awaitable<void> idle_shutdown_watcher(std::shared_ptr<ShutdownSignal> signal, uint64_t idle_secs,
                                            std::chrono::milliseconds tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> idle_start;
  const auto threshold = std::chrono::seconds(std::min<uint64_t>(idle_secs, uint64_t{1} << 40));
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (signal->requested()) co_return;
    if (signal->active_connections() != 0) {
      idle_start.reset();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (!idle_start) {
      idle_start = now;
      continue;
    }
    if (now - *idle_start >= threshold) {
      ov::log::info(kTransport, "Idle shutdown: no connections for {}s — triggering graceful shutdown", idle_secs);
      signal->raise();
      co_return;
    }
  }
}

namespace {
asio::awaitable<void> rpc_connection_task(tcp::socket socket, StateHandle state, std::shared_ptr<ShutdownSignal> signal,
                                          ConnectionHandler handler) {
  // The count raised for this connection is lowered however the handler ends.
  struct Closer {
    std::shared_ptr<ShutdownSignal> s;
    ~Closer() { s->connection_closed(); }
  } closer{signal};
  if (handler) {
    try {
      co_await handler(std::move(socket), std::move(state));
    } catch (const std::exception& e) {
      ov::log::debug(kTransport, "connection ended with error: {}", e.what());
    }
  } else {
    boost::system::error_code ec;
    socket.close(ec);
  }
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor io,
                                  StateHandle state, std::shared_ptr<ShutdownSignal> signal,
                                  ConnectionHandler handler) {
  for (;;) {
    if (signal->requested()) {
      ov::log::info(kTransport, "TCP accept loop: shutdown requested, stopping accept");
      break;
    }
    auto [ec, socket] = co_await acceptor->async_accept(io, asio::as_tuple(asio::use_awaitable));
    if (signal->requested()) {
      ov::log::info(kTransport, "TCP accept loop: shutdown signal received, stopping accept");
      break;
    }
    if (ec) {
      ov::log::error(kTransport, "Accept error: {}", ec.message());
      if (!acceptor->is_open()) break;  // nothing left to accept on
      continue;
    }
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    ov::log::info(kTransport, "TCP connection from {}", pec ? std::string("unknown") : endpoint_text(peer));
    signal->connection_opened();
    asio::co_spawn(io, rpc_connection_task(std::move(socket), state, signal, handler), asio::detached);
  }
}
}  // namespace

asio::awaitable<Status> serve_tcp(std::string addr, StateHandle state, std::shared_ptr<ShutdownSignal> signal,
                                  ConnectionHandler handler) {
  auto bound = co_await net::bind_listener(addr);
  if (!bound.ok()) co_return Error(bound.message());
  auto acceptor = std::move(bound).value();
  ov::log::info(kTransport, "Listening on TCP: {}", addr);
  auto io = co_await asio::this_coro::executor;
  signal->on_raise([acceptor] { net::close_acceptor(acceptor); });
  // The accept loop runs on the acceptor's strand so that the close posted
  // by the signal never races with a pending accept.
  co_await asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, io, state, signal, std::move(handler)),
                          asio::use_awaitable);
  boost::system::error_code ec;
  co_await asio::post(acceptor->get_executor(), asio::use_awaitable);
  acceptor->close(ec);
  co_return Status{};
}

}  // namespace ov::server
