// GCC 12 misreads the coroutine frame allocator of Boost.Asio as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "server/http/metrics_responder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ov/stream/recording.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace ov::server::http {
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reading the head only to find the credentials; the rest is never used.
const ListenerProfile kMetricsBearerProfile{.name = "metrics", .read_size = 1024, .head_limit = 64u << 10,
                                            .reads_body = false, .response = ResponseTemplate::Plain,
                                            .error_reply = text_error_reply};

asio::awaitable<void> serve_on_strand(tcp::socket socket, MetricsResponderOptions opt) {
  HttpLimits limits;
  limits.head_timeout = opt.silence;
  limits.write_stall_timeout = opt.write_stall_timeout;
  if (opt.bearer_token) {
    auto head = co_await read_head(socket, kMetricsBearerProfile, limits);
    if (!head.request || !bearer_matches(*head.request, *opt.bearer_token)) {
      co_await write_response(socket, ResponseTemplate::Plain, unauthorized_reply(kMetricsBearerProfile), limits);
      co_return;
    }
  } else {
    // One read, whatever it brings (data, end of stream, an error or silence).
    char buf[1024];
    asio::steady_timer timer(co_await asio::this_coro::executor, opt.silence);
    co_await (socket.async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
  }
  Reply r{"200 OK", "text/plain; version=0.0.4; charset=utf-8", ov::stream::render_metrics(), {}};
  co_await write_response(socket, ResponseTemplate::Plain, r, limits);
}
}  // namespace

asio::awaitable<void> serve_metrics_connection(tcp::socket socket, MetricsResponderOptions options) {
  auto strand = asio::make_strand(socket.get_executor());
  co_await asio::co_spawn(strand, serve_on_strand(std::move(socket), std::move(options)), asio::use_awaitable);
}

}  // namespace ov::server::http
