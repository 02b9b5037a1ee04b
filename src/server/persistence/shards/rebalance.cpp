#include "server/persistence/shards/rebalance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace ov::server::shards {

namespace {

void canonical_sort(std::vector<std::pair<std::string, std::uint64_t>>& g) {
  std::stable_sort(g.begin(), g.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t ShardLoad::load() const {
  std::uint64_t t = 0;
  for (const auto& g : graphs) t = sat_add(t, g.second);
  return t;
}

std::vector<ShardLoad> group_graphs_by_shard(const std::vector<ShardedGraph>& graphs, std::uint64_t k) {
  const std::uint64_t n = std::max<std::uint64_t>(k, 1);
  std::vector<ShardLoad> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i].shard = static_cast<std::uint32_t>(i);
  for (const auto& g : graphs) out[g.shard < n ? g.shard : g.shard % n].graphs.emplace_back(g.name, g.weight);
  for (auto& l : out) canonical_sort(l.graphs);
  return out;
}

std::vector<ShardLoad> group_graphs_by_placement(const TenantCatalog* catalog, const std::vector<GraphWeight>& graphs,
                                                 std::uint64_t k) {
  std::vector<ShardedGraph> placed;
  placed.reserve(graphs.size());
  for (const auto& g : graphs) placed.push_back({g.name, route_graph(catalog, g.name, k), g.weight});
  return group_graphs_by_shard(placed, k);
}

std::vector<RebalanceMove> plan_rebalance(const std::vector<ShardLoad>& input, double tolerance,
                                          std::uint64_t max_moves) {
  std::vector<RebalanceMove> plan;
  if (input.size() < 2) return plan;
  std::vector<ShardLoad> loads = input;
  for (auto& l : loads) canonical_sort(l.graphs);
  std::uint64_t total = 0;
  for (const auto& l : loads) total = sat_add(total, l.load());
  const double mean = static_cast<double>(total) / static_cast<double>(loads.size());
  const double tol = tolerance > 0 ? tolerance : 0.0;  // NaN compares false
  const double threshold = std::max(tol * mean, 1.0);
  while (plan.size() < max_moves) {
    std::size_t src = 0, dst = 0;
    std::uint64_t hi = loads[0].load(), lo = hi;
    for (std::size_t i = 1; i < loads.size(); ++i) {
      std::uint64_t v = loads[i].load();
      if (v > hi) hi = v, src = i;
      if (v < lo) lo = v, dst = i;
    }
    if (src == dst) break;
    const std::uint64_t gap = hi > lo ? hi - lo : 0;
    if (threshold >= static_cast<double>(gap) || loads[src].graphs.empty()) break;
    std::optional<std::size_t> best;
    std::uint64_t best_d = 0;
    for (std::size_t i = 0; i < loads[src].graphs.size(); ++i) {
      const std::uint64_t w = loads[src].graphs[i].second;
      if (w == 0) continue;
      const std::uint64_t two_w = w > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * w;
      const std::uint64_t d = gap > two_w ? gap - two_w : two_w - gap;
      if (d >= gap) continue;
      if (!best || d < best_d) best = i, best_d = d;
    }
    if (!best) break;
    auto moved = loads[src].graphs[*best];
    loads[src].graphs.erase(loads[src].graphs.begin() + static_cast<std::ptrdiff_t>(*best));
    loads[dst].graphs.push_back(moved);
    canonical_sort(loads[dst].graphs);
    plan.push_back({moved.first, loads[src].shard, loads[dst].shard});
  }
  return plan;
}

}  // namespace ov::server::shards
