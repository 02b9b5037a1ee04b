// Request dispatch: times and counts every request, authenticates it,
// applies the admin gate and routes its operation to the arm, handler
// family or graph operation that answers it. Every path yields one
// Response carrying the request's id.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

// The error of every operation whose provider is not part of this build.
inline constexpr const char* kNotAvailable =
    "Method not available in this server build (unknown method, or a feature — "
    "finance/datascience/reasoning/query — not enabled)";

// Whether the request changes state (admission lane and access kind).
bool request_is_write(const ov::method::Method& m);

// The entry: accounting around dispatch_method.
transport::Response dispatch_request(transport::Request req, const StateHandle& state);

// Authentication, admin gate and routing.
transport::Response dispatch_method(transport::Request req, const StateHandle& state);

// The entry for callers that authenticated their peer themselves (the
// federation endpoint, the /nl route, the broker wires): the same routing,
// access checks, row-level filter and metrics as dispatch_request, but no
// token check. `agent` is the identity the caller verified, or none for an
// anonymous caller (the shared HTTP token). The request's auth_token and
// agent_id are not looked at.
transport::Response dispatch_authenticated(transport::Request req, std::optional<std::string> agent,
                                           const StateHandle& state);

// The server's release version, as Health reports it.
inline constexpr const char* kServerVersion = "0.1.0";

}  // namespace ov::server::dispatch
