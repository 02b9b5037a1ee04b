// The /metrics listener: every connection, whatever it asks, gets the
// process's metrics in the Prometheus text exposition and is closed.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "server/http/framing.hpp"

namespace ov::server::http {

struct MetricsResponderOptions {
  // Set: the request head must carry "authorization: Bearer <token>"; a
  // client that says nothing within `silence` gets the 401.
  std::optional<std::string> bearer_token;
  // Without a token the request is one read that is never looked at; a
  // client silent for this long is answered anyway.
  std::chrono::milliseconds silence{5000};
  std::chrono::milliseconds write_stall_timeout{30'000};
};

boost::asio::awaitable<void> serve_metrics_connection(tcp::socket socket, MetricsResponderOptions options);

}  // namespace ov::server::http
