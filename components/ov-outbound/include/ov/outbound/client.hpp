// One outbound HTTP client for every caller of the server (peers, SPARQL
// SERVICE, HTTP sources, model endpoints, key sets), over libcurl.
//
// It connects only to the addresses a guard checked (guard.hpp): the host
// is pinned to them, and a connection to any other address is refused
// before the socket opens. It follows no redirect (a 3xx comes back as the
// answer), speaks only http and https, ignores proxy settings of the
// environment, verifies TLS certificates, and bounds the time and the size
// of the answer per call.
//
// Blocking: call it from a thread that may block. Thread-safe; each call
// uses its own handle.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov/outbound/guard.hpp"
#include "ov/util/result.hpp"

namespace ov::outbound {

struct OutboundRequest {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or when the method is POST or PUT
};

struct OutboundLimits {
  std::chrono::milliseconds timeout{30'000};         // the whole exchange
  std::chrono::milliseconds connect_timeout{10'000};
  std::uint64_t max_response_bytes = 16ull << 20;    // body bytes accepted
  std::optional<std::string> ca_file;                // PEM bundle to verify with instead of the system's
  bool tls_insecure = false;                         // skip certificate checks (development only)
};

struct OutboundResponse {
  long status = 0;
  // Lower-cased names, in arrival order (of the final answer only).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view lower_name) const;
};

// Sends the request to the checked target. Errors: "outbound {url}: {why}"
// with curl's reason, "response body exceeds {N} bytes", or "connection to
// {address} refused: not an address the guard checked".
ov::Result<OutboundResponse> send(const CheckedTarget& target, const OutboundRequest& request,
                                  const OutboundLimits& limits);

}  // namespace ov::outbound
