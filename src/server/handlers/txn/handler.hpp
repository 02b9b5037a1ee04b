// The transaction handler family: BeginTxn, the Txn staging requests,
// Commit and Rollback. A request that names a transaction is served only
// for the agent key that began it; for any other it reads as unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov/method/method.hpp"
#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::txn {

// True for the requests of this family.
bool is_txn_method(std::uint32_t method_index);
// Derivations and commits, which run off the connection threads.
bool txn_runs_on_blocking_pool(std::uint32_t method_index);

// The reply; none for a method of another family. `request_graph` is the
// request's own graph, which a BeginTxn without one opens on.
std::optional<transport::Response> handle_txn_request(const ov::method::Method& m, std::uint64_t id,
                                                      const StateHandle& state,
                                                      const std::optional<std::string>& agent,
                                                      const std::string& request_graph);

}  // namespace ov::server::txn
