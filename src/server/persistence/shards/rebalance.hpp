// Rebalance planning: group graphs into shard loads and plan greedy moves
// from the heaviest to the lightest shard. Pure computation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/persistence/shards/tenant_catalog.hpp"

namespace ov::server::shards {

struct GraphWeight {
  std::string name;
  std::uint64_t weight = 0;
};

struct ShardLoad {
  std::uint32_t shard = 0;
  std::vector<std::pair<std::string, std::uint64_t>> graphs;  // canonical order
  std::uint64_t load() const;
  bool operator==(const ShardLoad&) const = default;
};

struct RebalanceMove {
  std::string graph;
  std::uint32_t from_shard = 0;
  std::uint32_t to_shard = 0;
  bool operator==(const RebalanceMove&) const = default;
};

struct ShardedGraph {
  std::string name;
  std::uint64_t shard = 0;
  std::uint64_t weight = 0;
};

std::vector<ShardLoad> group_graphs_by_shard(const std::vector<ShardedGraph>& graphs, std::uint64_t shard_count);
std::vector<ShardLoad> group_graphs_by_placement(const TenantCatalog* catalog, const std::vector<GraphWeight>& graphs,
                                                 std::uint64_t shard_count);
std::vector<RebalanceMove> plan_rebalance(const std::vector<ShardLoad>& loads, double tolerance,
                                          std::uint64_t max_moves);

}  // namespace ov::server::shards
