// Reads over a caller-given list of graphs (UnionGetNodeProperties,
// UnionGetNodesByLabel, UnionGetNeighbors) and the resolution of that list
// into graph handles with the agent's Read access checked on each.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

// The registered graphs of `names`, in list order (a name given twice gives
// its graph twice; names the registry does not hold are skipped). When the
// access policy holds identities, every found graph needs Read access: the
// first refusal fails the whole resolution with the ACCESS_DENIED text.
ov::Result<std::vector<std::shared_ptr<ov::core::DoxalGraph>>> resolve_union_graphs(
    const StateHandle& state, const std::vector<std::string>& names, const std::optional<std::string>& agent);

// The reply to a union read; none for any other request.
std::optional<transport::Response> union_graph_read(const ov::method::Method& m, std::uint64_t id,
                                                    const StateHandle& state,
                                                    const std::optional<std::string>& agent);

}  // namespace ov::server::dispatch
