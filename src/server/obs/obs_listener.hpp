// The observability listener: logs (OTLP/JSON, bulk, documents, JSON
// lines), traces, Prometheus remote write, log search and the PromQL API
// over one ObsStore, by an ordered route table. Every outcome is a reply;
// store work runs as one blocking job per request.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "server/http/framing.hpp"
#include "server/obs/obs_store.hpp"

namespace ov::server::obs {

struct ObsListenerOptions {
  std::chrono::milliseconds promql_timeout{120'000};
};

boost::asio::awaitable<http::Reply> handle_obs_request(http::HttpRequest req, std::shared_ptr<ObsStore> store,
                                                       ObsListenerOptions options);

// The listener's service: OPTIONS and /healthz stay open under a bearer token.
std::shared_ptr<const http::HttpService> obs_http_service(std::shared_ptr<ObsStore> store, http::HttpLimits limits,
                                                          std::optional<std::string> bearer_token,
                                                          ObsListenerOptions options);

// Cuts the pending records of every store a listener service was made for
// into segments (orderly shutdown, after the listeners stopped accepting).
// Failures are logged.
void close_listener_stores();

}  // namespace ov::server::obs
