// Graph-level memory operations used by the background loops: size
// estimate and least-recently-added node eviction.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ov::core {
class DoxalGraph;
}

namespace ov::server {

// Per node: id length + properties length + 64; per edge: the same sum
// over its endpoints' ids and its properties.
uint64_t estimated_memory_bytes(const ov::core::DoxalGraph& g);
// The (node count - cap) ids with the lowest node indexes, ascending; empty
// when the graph holds at most cap nodes.
std::vector<std::string> lru_eviction_candidates(const ov::core::DoxalGraph& g, uint64_t cap);
// Removes those nodes from memory; returns how many were chosen.
uint64_t evict_lru_nodes(ov::core::DoxalGraph& g, uint64_t cap);
// Empties the graph when it holds nodes; returns the count it held.
uint64_t hibernate_graph(ov::core::DoxalGraph& g);

}  // namespace ov::server
