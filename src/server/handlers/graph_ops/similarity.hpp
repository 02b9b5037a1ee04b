// The similarity and search requests: subgraph matching against a second
// named graph, nearest-embedding search re-ranked by confidence and age,
// keyword/embedding discovery, ontology-term matching, row-wise L2
// normalisation, and the answers of the retired operations. They only read.
//
// Under row-level security matching runs on the agent's filtered copies
// and search hits the agent may not read are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::graph_ops {

// One nearest-embedding hit and the stored properties of its node (none
// when the node has no properties or has gone).
struct ScoredHit {
  std::string id;
  float score = 0;
  std::optional<std::vector<std::uint8_t>> properties;
};

// Drops hits whose validity ended before `now` (seconds since the epoch),
// weights the rest by their confidence and by a 30-day half-life from
// their validity start, and keeps the `k` best (stable among equals).
// Properties are read as the MessagePack map they are stored as, or as
// JSON object text; anything else leaves the score alone.
std::vector<std::pair<std::string, float>> rerank_by_confidence_and_age(std::vector<ScoredHit> hits,
                                                                        std::uint64_t now, std::uint64_t k);

bool is_similarity_request(std::uint32_t method_index);

std::optional<transport::Response> handle_similarity(const ov::method::Method& m, const StateHandle& state,
                                                     const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                                     const std::optional<std::string>& agent);

}  // namespace ov::server::graph_ops
