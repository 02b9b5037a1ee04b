// GCC 12 misreads the coroutine frame allocator of Boost.Asio as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "server/http/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <vector>

#include "ov/codec/json.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/text.hpp"
#include "server/http/form.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace ov::server::http {
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lossy(std::string_view bytes) { return ov::codec::lossy_text(ov::codec::as_bytes(bytes)); }

// One read that gives up at the deadline: bytes read (0 at end of stream),
// or none on an error or a time-out.
asio::awaitable<std::optional<std::size_t>> read_some_until(tcp::socket& socket, char* buf, std::size_t n,
                                                            std::chrono::steady_clock::time_point deadline) {
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) co_return std::nullopt;
  // Bytes already waiting are taken at once, without arming a timer (the
  // usual case: a request is in the socket by the time its connection runs).
  boost::system::error_code ready_ec;
  if (socket.available(ready_ec) > 0 && !ready_ec) {
    std::size_t got = socket.read_some(asio::buffer(buf, n), ready_ec);
    if (!ready_ec) co_return got;
    if (ready_ec == asio::error::eof) co_return std::size_t{0};
    co_return std::nullopt;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline - now);
  auto r = co_await (socket.async_read_some(asio::buffer(buf, n), kTuple) || timer.async_wait(kTuple));
  if (r.index() == 1) co_return std::nullopt;  // timed out; the read is cancelled
  auto [ec, got] = std::get<0>(r);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::nullopt;
  co_return got;
}

}  // namespace

asio::awaitable<HeadOutcome> read_head(tcp::socket& socket, const ListenerProfile& profile, const HttpLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.head_timeout;
  std::vector<char> chunk(profile.read_size);
  std::string buf;
  size_t searched = 0;  // the blank line does not start before this
  for (;;) {
    auto got = co_await read_some_until(socket, chunk.data(), chunk.size(), deadline);
    if (!got) co_return HeadOutcome{};
    if (*got == 0) {
      if (!profile.eof_completes_head || buf.empty()) co_return HeadOutcome{};
      auto req = parse_head(buf, profile);
      co_return HeadOutcome{std::move(req)};
    }
    buf.append(chunk.data(), *got);
    // The limit is checked before the search, so a blank line in the chunk
    // that crosses it is still refused.
    if (profile.head_limit != 0 && buf.size() > profile.head_limit) co_return HeadOutcome{};
    if (buf.size() < 4) continue;
    size_t end = buf.find("\r\n\r\n", searched);
    if (end == std::string::npos) {
      searched = buf.size() - 3;
      continue;
    }
    std::string_view head = profile.lf_lines ? std::string_view(buf) : std::string_view(buf).substr(0, end);
    auto req = parse_head(head, profile);
    if (req && profile.reads_body) req->body = buf.substr(end + 4);
    co_return HeadOutcome{std::move(req)};
  }
}

namespace {
bool is_chunked(const HttpRequest& req) {
  const std::string* te = req.header("transfer-encoding");
  if (!te) return false;
  std::string v = ov::util::ascii_lower(*te);
  std::string_view t = ov::util::trim_ascii_ws(v);
  return t.ends_with("chunked");
}
}  // namespace

asio::awaitable<std::optional<ReadError>> read_body(tcp::socket& socket, HttpRequest& req,
                                                    const ListenerProfile& profile, const HttpLimits& limits) {
  if (!profile.reads_body) co_return std::nullopt;
  std::vector<char> chunk(profile.read_size);
  if (is_chunked(req)) {
    // Real clients (the OpenTelemetry exporters among them) stream their
    // bodies in chunks; the raw bytes are bounded like a declared length.
    ChunkedDecoder decoder(limits.max_body);
    for (auto st = decoder.feed(req.body); st != ChunkedState::Done;) {
      if (st == ChunkedState::Malformed) co_return ReadError::Malformed;
      if (st == ChunkedState::TooLarge) co_return ReadError::BodyTooLarge;
      auto deadline = std::chrono::steady_clock::now() + limits.body_read_timeout;
      auto got = co_await read_some_until(socket, chunk.data(), chunk.size(), deadline);
      if (!got || *got == 0) co_return ReadError::Malformed;
      st = decoder.feed(std::string_view(chunk.data(), *got));
    }
    req.body = std::move(decoder.out);
    req.content_length = req.body.size();
  } else {
    while (req.body.size() < req.content_length) {
      auto deadline = std::chrono::steady_clock::now() + limits.body_read_timeout;
      auto got = co_await read_some_until(socket, chunk.data(), chunk.size(), deadline);
      if (!got) co_return ReadError::Malformed;
      if (*got == 0) break;  // the peer ended early: serve what came
      req.body.append(chunk.data(), *got);
    }
    if (req.content_length != 0 && req.body.size() > req.content_length) req.body.resize(req.content_length);
  }
  if (profile.text_body) req.body_text = lossy(req.body);
  co_return std::nullopt;
}

asio::awaitable<ReadOutcome> read_request(tcp::socket& socket, const ListenerProfile& profile,
                                          const HttpLimits& limits) {
  auto head = co_await read_head(socket, profile, limits);
  if (!head.request) co_return ReadOutcome{std::nullopt, head.error};
  if (profile.reads_body && head.request->content_length > limits.max_body)
    co_return ReadOutcome{std::nullopt, ReadError::BodyTooLarge};
  if (auto err = co_await read_body(socket, *head.request, profile, limits)) co_return ReadOutcome{std::nullopt, *err};
  co_return ReadOutcome{std::move(head.request)};
}

std::string render_head(ResponseTemplate t, const Reply& reply) {
  std::string out = "HTTP/1.1 " + reply.status + "\r\ncontent-type: " + reply.content_type +
                    "\r\ncontent-length: " + std::to_string(reply.body.size()) + "\r\n";
  if (t == ResponseTemplate::CrossOrigin)
    out += "access-control-allow-origin: *\r\naccess-control-allow-headers: content-type, accept\r\n";
  out += "connection: close\r\n";
  out += reply.extra_headers;
  out += "\r\n";
  return out;
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view head, std::string_view body,
                                std::chrono::milliseconds stall_timeout) {
  // What the socket takes at once is written without a timer; only a write
  // that would wait races the stall timer.
  boost::system::error_code sync_ec;
  socket.non_blocking(true, sync_ec);
  while (!sync_ec && (!head.empty() || !body.empty())) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
    size_t n = socket.write_some(bufs, sync_ec);
    if (sync_ec == asio::error::would_block || sync_ec == asio::error::try_again) break;
    if (sync_ec || n == 0) co_return false;
    size_t from_head = std::min(n, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(n - from_head);
  }
  if (head.empty() && body.empty()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!head.empty() || !body.empty()) {
    // Head and body go out together; the timer measures one write's progress.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
    timer.expires_after(stall_timeout);
    auto r = co_await (socket.async_write_some(bufs, kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) co_return false;
    size_t from_head = std::min(n, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(n - from_head);
  }
  co_return true;
}

asio::awaitable<void> write_response(tcp::socket& socket, ResponseTemplate t, const Reply& reply,
                                     const HttpLimits& limits) {
  if (co_await write_all(socket, render_head(t, reply), reply.body, limits.write_stall_timeout)) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

bool bearer_matches(const HttpRequest& req, std::string_view token) {
  const std::string* auth = req.header("authorization");
  if (!auth || token.empty()) return false;
  std::string_view v = *auth;
  if (v.size() < 7 || ov::util::ascii_lower(v.substr(0, 6)) != "bearer" || (v[6] != ' ' && v[6] != '\t'))
    return false;
  return ov::util::constant_time_equal(ov::util::trim_ascii_ws(v.substr(7)), token);
}

Reply unauthorized_reply(const ListenerProfile& profile) {
  Reply r = profile.error_reply("401 Unauthorized", kBearerRefused);
  r.extra_headers += "www-authenticate: Bearer\r\n";
  return r;
}

Reply body_too_large_reply(const ListenerProfile& profile, const HttpLimits& limits) {
  return profile.error_reply("413 Payload Too Large",
                             "request body exceeds " + std::to_string(limits.max_body) + " bytes");
}

namespace {
// After an answer given before the whole request was read, the rest of it
// is drained for a moment: closing with unread input resets the connection,
// and the reset can destroy the answer before the client reads it.
asio::awaitable<void> drain_briefly(tcp::socket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[8192];
  for (;;) {
    auto got = co_await read_some_until(socket, buf, sizeof buf, deadline);
    if (!got || *got == 0) co_return;
  }
}

asio::awaitable<void> serve_on_strand(tcp::socket socket, std::shared_ptr<const HttpService> svc) {
  const ListenerProfile& profile = *svc->profile;
  auto answer_early = [&](Reply r) -> asio::awaitable<void> {
    co_await write_response(socket, profile.response, r, svc->limits);
    co_await drain_briefly(socket);
  };
  auto head = co_await read_head(socket, profile, svc->limits);
  if (!head.request) {
    if (profile.answers_malformed) co_await answer_early(profile.error_reply("400 Bad Request", kMalformed));
    co_return;
  }
  HttpRequest req = std::move(*head.request);
  if (svc->bearer_token && !(svc->open_route && svc->open_route(req)) && !bearer_matches(req, *svc->bearer_token)) {
    co_await answer_early(unauthorized_reply(profile));
    co_return;
  }
  if (profile.reads_body && req.content_length > svc->limits.max_body) {
    co_await answer_early(body_too_large_reply(profile, svc->limits));
    co_return;
  }
  if (auto err = co_await read_body(socket, req, profile, svc->limits)) {
    co_await answer_early(*err == ReadError::BodyTooLarge ? body_too_large_reply(profile, svc->limits)
                                                          : profile.error_reply("400 Bad Request", kMalformed));
    co_return;
  }
  Reply reply = co_await svc->handle(std::move(req));
  co_await write_response(socket, profile.response, reply, svc->limits);
}
}  // namespace

asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<const HttpService> service) {
  // Reads, time-outs and writes of one connection all run on its strand.
  auto strand = asio::make_strand(socket.get_executor());
  co_await asio::co_spawn(strand, serve_on_strand(std::move(socket), std::move(service)), asio::use_awaitable);
}

}  // namespace ov::server::http
