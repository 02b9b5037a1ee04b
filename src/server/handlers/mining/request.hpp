// The mining member of the dispatcher's handler families: it serves
// MineClassifyFit, the one mining operation that never writes. Every other
// mining operation is routed through the mutation gateway; reaching this
// member is a routing fault and answers so. Other requests are handed back.
#pragma once

#include <optional>
#include <string>

#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::mining {

// The dispatcher has resolved the graph and checked the agent's Read
// access to it; rows read from it come from the agent's view.
std::optional<transport::Response> handle_mining_request(const ov::method::Method& m, const StateHandle& state,
                                                         const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                                         const std::optional<std::string>& agent);

}  // namespace ov::server::mining
