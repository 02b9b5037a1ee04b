// The terminal reads of one graph: node and edge lookups, counts, degrees,
// neighbours, listings and batched lookups. They never change the graph.
#pragma once
#include <optional>

#include "ov/method/method.hpp"
#include "server/transport/frame.hpp"

namespace ov::core {
class DoxalGraph;
}

namespace ov::server::dispatch {

inline constexpr std::size_t kMaxBatch = 100000;

// A stored property map as JSON for a listing: byte strings as arrays of
// their byte values; bytes that are no readable map become an empty object.
transport::Json stored_properties_json(const ov::codec::Bytes& b);

// The reply to a read served here; none for any other method.
std::optional<transport::Response> terminal_graph_read(const ov::method::Method& m, const ov::core::DoxalGraph& g,
                                                       std::uint64_t id);

}  // namespace ov::server::dispatch
