// The ResourceStats report: graph and tenant sizes against the memory
// budget, hibernation counts and the admission permits in use.
#pragma once
#include <cstdint>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

transport::Response resource_stats(std::uint64_t id, const StateHandle& state);

}  // namespace ov::server::dispatch
