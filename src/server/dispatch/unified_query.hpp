// The unified-query reads of one graph (a ready plan, or query text): the
// plan runs over a copy of the graph that the agent may read, with the
// graph's embedding store and belief model, and the reply carries the
// ranked rows as MessagePack.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ov/method/method.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

// The reply to UnifiedQuery / UnifiedQueryText; none for any other method.
std::optional<transport::Response> unified_query_read(const ov::method::Method& m, const StateHandle& state,
                                                      const ResolvedGraph& graph, std::uint64_t id,
                                                      const std::optional<std::string>& agent);

}  // namespace ov::server::dispatch
