// The query surface: the handler family that answers the query-language
// operations of the native protocol (positions 236 to 256, 281 and 282 of
// the Method catalogue), one arm per operation, and gives every other
// method back to the dispatcher.
//
// What the arms share lives here: the choice of arm, the agent's view of
// the graph (row-level filter applied), the result-cache key, the wrapping
// of a work's error in the arm's template ("SQL error: {}"), a failed work
// ("Blocking compute task failed: {}") and the reply (the arm's answer as
// one MessagePack document in a binary `result`).
//
// Threads: the dispatcher runs every served method on the query pool (a
// pool of blocking threads), never on the connection threads, so an arm
// may run its work inline. Arms are called concurrently, also for one
// graph; they take a view under the graph's topology read lock and hold no
// graph lock while the work runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ov/core/graph_view.hpp"
#include "ov/core/result_cache.hpp"
#include "ov/method/method.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::query {

// One call of the surface: the request as the dispatcher resolved it (the
// caller has authenticated it and checked the agent's access to the graph).
struct QueryRequest {
  const ov::method::Method& method;
  const dispatch::ResolvedGraph& graph;
  std::optional<std::string> agent;  // the trusted agent id
  std::uint64_t id = 0;
  StateHandle state;
};

// True for the operations this surface serves (whether or not their arm is
// built): the dispatcher runs them on the query pool.
bool is_query_surface_method(std::uint32_t method_index);

// The reply of a served method; none gives the method back (not served, or
// its arm is not part of this build).
std::optional<transport::Response> try_handle_query(const QueryRequest& req);

// ---- what the arms share

// The graph as the request's agent may read it: a copy with the nodes the
// row-level rules hide removed (an absent agent reads as "").
ov::core::GraphView agent_view(const QueryRequest& req);
// The same with the graph's version read when the copy began.
std::pair<ov::core::GraphView, std::uint64_t> agent_view_versioned(const QueryRequest& req);

// The result-cache key of an arm's answer: the digests of the namespace
// (the arm's kind, or "rls:{agent}:{kind}" while the access policy holds
// identities) and the key text, the graph's version, and 0 — or, while the
// policy holds identities, the policy's revision, so that no answer
// filtered under an older policy (a revoked grant) is served again.
ov::core::ResultCacheKey query_cache_key(const QueryRequest& req, std::string_view kind, std::string_view key_text,
                                         std::uint64_t version);

// Runs an arm's work: an answer becomes the binary `result`, an error
// becomes `error` = "{label} error: {message}", an escaping exception
// "Blocking compute task failed: {what}".
using ArmWork = std::function<Result<transport::Bytes>()>;
transport::Response run_arm(std::uint64_t id, std::string_view label, const ArmWork& work);

// The pool the served methods run on, and an executor for the timers that
// watch them (a thread of its own, so that a full pool delays no time-out).
boost::asio::thread_pool& query_pool();
boost::asio::any_io_executor query_timer_executor();

}  // namespace ov::server::query
