// The change-capture, continuous-query and trigger requests: CdcRead,
// RegisterContinuousQuery, ReadContinuousQuery, DropContinuousQuery, Watch,
// RegisterTrigger, DropTrigger, ListTriggers and FiredTriggers. They read
// and register in the server's change-capture hub and keep nothing durable.
#pragma once
#include <optional>
#include <string>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

inline constexpr const char* kStreamingNotConfigured = "streaming/CDC not configured";

bool is_streaming_admin(std::uint32_t method_index);

// The reply to one of the nine requests; none for any other request.
// `agent` is the authenticated agent, used for the Read check on the graph
// a request names.
std::optional<transport::Response> handle_streaming_admin(const ov::method::Method& m, std::uint64_t id,
                                                          const StateHandle& state,
                                                          const std::optional<std::string>& agent);

}  // namespace ov::server::dispatch
