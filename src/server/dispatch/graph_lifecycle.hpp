// Graph lifecycle operations: CreateGraph, DeleteGraph and ListGraphs. A
// creation or deletion reaches the durable store before it is answered, so
// a graph never comes back after its deletion nor goes missing after its
// creation was acknowledged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

// The graph, registered with the store; fails when the name is taken or
// the store refuses it (the graph is then not created).
transport::Response create_graph(const ov::method::CreateGraphParams& p, std::uint64_t id, const StateHandle& state,
                                 const std::optional<std::string>& agent);
// Removes the graph, its metric series, writer and stored data; the agent
// needs write access to it while the policy holds identities.
transport::Response delete_graph(const ov::method::DeleteGraphParams& p, std::uint64_t id, const StateHandle& state,
                                 const std::optional<std::string>& agent);
// The registry's listing; an empty array without a registry.
transport::Response list_graphs(std::uint64_t id, const StateHandle& state);

}  // namespace ov::server::dispatch
