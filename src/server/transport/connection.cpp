#include "server/transport/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "ov/util/text.hpp"
#include "platform/platform.hpp"
#include "server/access/access.hpp"
#include "server/config/settings.hpp"
#include "server/dispatch/admin_ops.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/metrics.hpp"
#include "server/dispatch/qos.hpp"
#include "server/transport/frame.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBusy = "BUSY: server at capacity, retry with backoff";

using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, Bytes)>;
using SlotChannel = asio::experimental::concurrent_channel<void(error_code)>;

// What the loop, the writer and the request tasks of one connection share.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(asio::strand<asio::any_io_executor> s, tcp::socket sock, std::uint32_t n, ConnectionOptions o)
      : strand(s), socket(std::move(sock)), replies(s, n + 64), slots(s, n), opt(o) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  ReplyChannel replies;  // encoded frames; an empty frame marks the end
  SlotChannel slots;     // one buffered element per taken slot
  ConnectionOptions opt;
  std::atomic<int> senders{1};  // the loop plus every running request task
  std::atomic<bool> aborted{false};

  // Ends the connection at once: pending and later replies are dropped and
  // the socket is closed, so the loop stops reading as well.
  void abort() {
    if (aborted.exchange(true)) return;
    replies.close();
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->socket.shutdown(tcp::socket::shutdown_both, ec);
      self->socket.close(ec);
    });
  }
};

// Queues one frame, waiting while the queue is full; a queue that stays full
// past the stall timeout (the client stopped reading) ends the connection.
asio::awaitable<bool> queue_frame(std::shared_ptr<Conn> c, Bytes frame) {
  if (c->aborted.load()) co_return false;
  if (c->replies.try_send(error_code{}, std::move(frame))) co_return true;
  if (!c->replies.is_open()) co_return false;
  asio::steady_timer timer(c->strand, c->opt.reply_stall_timeout);
  auto r = co_await (c->replies.async_send(error_code{}, std::move(frame), kTuple) || timer.async_wait(kTuple));
  if (r.index() == 0) {
    auto [ec] = std::get<0>(r);
    co_return !ec;
  }
  c->abort();
  co_return false;
}

// Gives up one sender; the last one queues the end marker.
asio::awaitable<void> drop_sender(std::shared_ptr<Conn> c) {
  if (c->senders.fetch_sub(1) == 1) co_await queue_frame(c, Bytes{});
}

asio::awaitable<void> rpc_response_writer(std::shared_ptr<Conn> c) {
  constexpr std::size_t kBatchFrames = 64;
  constexpr std::size_t kBatchBytes = 256 * 1024;
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  bool end = false;
  while (!end) {
    auto [ec, first] = co_await c->replies.async_receive(kTuple);
    if (ec || first.empty()) break;
    // Frames already queued go out with the first in one write, in order.
    batch.clear();
    std::size_t bytes = first.size();
    batch.push_back(std::move(first));
    while (batch.size() < kBatchFrames && bytes < kBatchBytes) {
      Bytes more;
      bool got = c->replies.try_receive([&](error_code e, Bytes f) {
        if (!e) more = std::move(f);
      });
      if (!got) break;
      if (more.empty()) {
        end = true;
        break;
      }
      bytes += more.size();
      batch.push_back(std::move(more));
    }
    bufs.clear();
    for (const auto& f : batch) bufs.emplace_back(asio::buffer(f));
    auto [wec, n] = co_await asio::async_write(c->socket, bufs, kTuple);
    if (wec || n != bytes) {
      // Later replies have nowhere to go: close the queue so producers drop them.
      c->aborted.store(true);
      c->replies.close();
      break;
    }
  }
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
}

void set_permit_gauge(const std::shared_ptr<PermitPool>& global) {
  if (global) dispatch::inflight_permits_available().set(std::int64_t(global->available()));
}

// Requests answered from memory in a few microseconds, without waiting on
// disk or on another thread: the loop answers them itself. Handing each to
// a task of its own would cost two thread wake-ups a request (the task's,
// then the writer's), many times the work, and a pipelining client would be
// served at the rate of those wake-ups.
bool answers_inline(const Request& r) {
  using ov::method::Method;
  switch (r.method.index()) {
    case Method::kPing:
    case Method::kHasNode:
    case Method::kGetNodeProperties:
    case Method::kGetEdgeProperties:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> handle_rpc_request(std::shared_ptr<Conn> c, Request req, StateHandle state,
                                         std::optional<dispatch::QosTicket> ticket, AdmissionPermits permits,
                                         std::shared_ptr<PermitPool> global, bool in_loop) {
  // co_spawn starts the task inline on the loop's thread; yield first so the
  // request runs on its own and the loop reads on at once.
  if (!in_loop) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Blocking administration work is answered on a pool of its own.
  co_await queue_frame(c, encode_response_frame(co_await dispatch::dispatch_request_async(std::move(req), state)));
  // Reverse order of taking: permits, gate ticket, connection slot.
  { AdmissionPermits released = std::move(permits); }
  ticket.reset();
  c->slots.try_receive([](error_code) {});
  dispatch::in_flight_requests().dec();
  set_permit_gauge(global);
  co_await drop_sender(c);
}

bool is_write(const Request& r) { return dispatch::request_is_write(r.method); }

asio::awaitable<void> serve_loop(std::shared_ptr<Conn> c, StateHandle state) {
  auto global = state->read([](const ServerState& s) { return s.inflight; });
  // Bytes read ahead of the frame being handled: [pos, end) of buf.
  constexpr std::size_t kReadChunk = 64 * 1024;
  Bytes buf(kReadChunk);
  std::size_t pos = 0, end = 0;
  // Makes at least `need` unread bytes available; false at end of stream.
  auto fill = [&](std::size_t need) -> asio::awaitable<bool> {
    if (end - pos >= need) co_return true;
    if (pos) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    if (buf.size() < need) buf.resize(std::max(need, kReadChunk));
    while (end < need) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), kTuple);
      if (ec || n == 0) co_return false;
      end += n;
    }
    co_return true;
  };
  for (;;) {
    if (!co_await fill(4)) break;
    const std::uint32_t len = frame_length(buf.data() + pos);
    // The cap is checked before anything is allocated for the body.
    if (len > c->opt.max_frame_bytes) break;
    bool filled = false;
    try {
      filled = co_await fill(4 + std::size_t(len));
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!filled) break;
    ov::codec::ByteView body(buf.data() + pos + 4, len);
    pos += 4 + std::size_t(len);
    auto decoded = decode_request(body);
    if (!decoded.ok()) {
      Response r = Response::fail(0, "Invalid request MsgPack: " + decoded.message());
      if (!co_await queue_frame(c, encode_response_frame(std::move(r)))) break;
      continue;
    }
    Request req = std::move(decoded).value();
    const bool shutdown = req.method.index() == ov::method::Method::kShutdown;

    // A connection slot; while all are taken nothing more is read.
    if (!c->slots.try_send(error_code{})) {
      auto [sec] = co_await c->slots.async_send(error_code{}, kTuple);
      if (sec) break;
    }

    const bool write = is_write(req);
    std::optional<dispatch::QosTicket> ticket;
    if (c->opt.qos) {
      const std::string& tenant = req.agent_id && !req.agent_id->empty() ? *req.agent_id : req.graph;
      auto admitted = c->opt.qos->admit(tenant, dispatch::qos_class_of(req.method.index(), write));
      if (auto* why = std::get_if<dispatch::QosRejection>(&admitted)) {
        dispatch::busy_rejections_total().inc();
        c->slots.try_receive([](error_code) {});
        Response r = Response::fail(req.id, std::string(dispatch::qos_rejection_text(*why)));
        if (!co_await queue_frame(c, encode_response_frame(std::move(r)))) break;
        continue;
      }
      ticket = std::move(std::get<dispatch::QosTicket>(admitted));
    }
    auto permits = state->read([&](const ServerState& s) { return try_admit(s, req.graph, write); });
    if (!permits) {
      dispatch::busy_rejections_total().inc();
      c->slots.try_receive([](error_code) {});
      if (!co_await queue_frame(c, encode_response_frame(Response::fail(req.id, std::string(kBusy))))) break;
      continue;
    }
    dispatch::in_flight_requests().inc();
    set_permit_gauge(global);
    c->senders.fetch_add(1);
    if (answers_inline(req))
      co_await handle_rpc_request(c, std::move(req), state, std::move(ticket), std::move(*permits), global, true);
    else
      asio::co_spawn(c->strand.get_inner_executor(),
                     handle_rpc_request(c, std::move(req), state, std::move(ticket), std::move(*permits), global, false),
                     asio::detached);
    if (shutdown) break;
    // Give back the room of a large frame once it is handled.
    if (pos == end && buf.size() > 4 * kReadChunk) {
      Bytes(kReadChunk).swap(buf);
      pos = end = 0;
    }
  }
}

// The loop and the writer side by side; the connection ends when the loop
// has stopped, every admitted request has queued its reply and the writer
// has drained the queue.
asio::awaitable<void> run_connection(std::shared_ptr<Conn> c, StateHandle state) {
  auto reader = [](std::shared_ptr<Conn> c, StateHandle state) -> asio::awaitable<void> {
    try {
      co_await serve_loop(c, std::move(state));
    } catch (const std::exception&) {
    }
    co_await drop_sender(c);
  };
  co_await (reader(c, std::move(state)) && rpc_response_writer(c));
  error_code ec;
  c->socket.close(ec);
}

}  // namespace

std::uint32_t connection_slots(unsigned processors) {
  if (processors <= 7) return 64;
  return std::min<std::uint32_t>(8u * processors, 1024u);
}

ConnectionOptions default_connection_options() {
  ConnectionOptions o;
  // Zero or a text that is no number keeps the default.
  if (auto v = setting_text("ORVANE_MAX_FRAME_BYTES"))
    if (auto n = ov::util::parse_unsigned_decimal(*v); n && *n > 0) o.max_frame_bytes = *n;
  return o;
}

asio::awaitable<void> serve_rpc_connection(tcp::socket socket, StateHandle state) {
  static const ConnectionOptions defaults = default_connection_options();
  ConnectionOptions opts = defaults;
  opts.qos = state->read([](const ServerState& s) { return s.qos; });
  co_await serve_rpc_connection(std::move(socket), std::move(state), std::move(opts));
}

asio::awaitable<void> serve_rpc_connection(tcp::socket socket, StateHandle state, ConnectionOptions options) {
  auto strand = asio::make_strand(socket.get_executor());
  std::uint32_t n = options.slots ? options.slots : connection_slots(ov::platform::processor_count());
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Conn>(strand, std::move(socket), n, options);
  // Reader and writer both run on the connection's strand, so the socket
  // is never used from two threads at once.
  co_await asio::co_spawn(strand, run_connection(c, std::move(state)), asio::use_awaitable);
}

}  // namespace ov::server::transport
