// The shard administration operations of the native protocol (Reshard,
// the tenant catalogue edits and listing, rebalance planning and
// execution, Backup, Restore): routing into the shard handlers, and the
// pool their requests run on, since they copy shard files and wait on the
// shard writers for as long as that takes.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

// True for the nine shard administration operations.
bool is_shard_admin_op(std::uint32_t method_index);

// Answers one of them; the caller has already applied the admin gate.
// Another operation gets "admin dispatch routing error".
transport::Response handle_admin_request(const ov::method::Method& m, std::uint64_t id, const StateHandle& state,
                                         const std::optional<std::string>& agent);

// Requests that must not hold a thread of the asynchronous runtime while
// they run (the shard administration operations, RegisterUdf and RunUdf).
bool runs_on_blocking_pool(std::uint32_t method_index);

// dispatch_request, on the pool for blocking administration work when the
// operation needs it (else on the calling task); the awaiting task resumes
// on its own executor with the reply. An escaping exception is answered as
// "internal error: {}".
boost::asio::awaitable<transport::Response> dispatch_request_async(transport::Request req, StateHandle state);

}  // namespace ov::server::dispatch
