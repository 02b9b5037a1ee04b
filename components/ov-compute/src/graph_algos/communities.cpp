// Multi-level modularity optimisation whose moves are decided colour class
// by colour class on the data-parallel pool.
#include <algorithm>
#include <chrono>
#include <numeric>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/kernels.hpp"
#include "ov/compute/weighted.hpp"

namespace ov::compute {

namespace {

void merge_rows(WeightedAdjacency& rows) {
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t w = 0;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (w > 0 && row[w - 1].first == row[k].first) row[w - 1].second += row[k].second;
      else row[w++] = row[k];
    }
    row.resize(w);
  }
}

}  // namespace

CommunityResult modularity_communities(const GraphInput& view, double resolution,
                                       double budget_seconds) {
  CommunityResult res;
  std::vector<const std::string*> ids;
  ids.reserve(view.node_count());
  for (NodeIndex i : view.live_nodes()) ids.push_back(&view.id_of(i));
  std::sort(ids.begin(), ids.end(), [](auto* a, auto* b) { return *a < *b; });
  const std::size_t n = ids.size();
  if (n == 0) return res;
  std::vector<std::uint64_t> pos_of_slot(view.slot_count(), 0);
  for (std::size_t p = 0; p < n; ++p) pos_of_slot[*view.index_of(*ids[p])] = p;

  WeightedAdjacency work(n);
  for (const auto& e : view.edges) {
    if (!e.live) continue;
    const auto u = pos_of_slot[e.source], v = pos_of_slot[e.target];
    if (u != v) {
      work[u].emplace_back(v, 1.0);
      work[v].emplace_back(u, 1.0);
    } else {
      work[u].emplace_back(u, 1.0);
    }
  }
  merge_rows(work);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(budget_seconds));
  const double gamma = resolution > 0 ? resolution : 1.0;
  std::vector<std::uint64_t> assignment(n);
  std::iota(assignment.begin(), assignment.end(), 0);

  while (true) {
    const std::size_t N = work.size();
    std::vector<double> k(N, 0.0);
    double T = 0;
    for (std::size_t x = 0; x < N; ++x) {
      for (const auto& [y, w] : work[x]) k[x] += (y == x) ? 2 * w : w;
      T += k[x];
    }
    if (!(T > 0)) break;
    std::vector<std::uint64_t> community(N);
    std::iota(community.begin(), community.end(), 0);
    std::vector<double> total = k;
    // Greedy colouring in ascending index: no two members of a class are
    // neighbours, so their decisions are independent.
    std::vector<std::uint64_t> colour(N, UINT64_MAX);
    std::vector<std::vector<std::uint64_t>> classes;
    std::vector<char> used;
    for (std::size_t x = 0; x < N; ++x) {
      used.assign(work[x].size() + 1, 0);
      for (const auto& [y, w] : work[x])
        if (y != x && colour[y] != UINT64_MAX && colour[y] < used.size()) used[colour[y]] = 1;
      std::uint64_t c = 0;
      while (used[c]) ++c;
      colour[x] = c;
      if (classes.size() <= c) classes.resize(c + 1);
      classes[c].push_back(x);
    }
    for (int pass = 0;; ++pass) {
      if (Clock::now() >= deadline) {
        res.budget_exhausted = true;
        break;
      }
      bool moved = false;
      for (const auto& members : classes) {
        const auto moves = louvain_best_moves(members, work, k, community, total, T, gamma);
        for (const auto& [x, t] : moves) {
          const auto u = community[x];
          if (t == u) continue;
          total[u] -= k[x];
          total[t] += k[x];
          community[x] = t;
          moved = true;
        }
      }
      if (!moved || pass >= 49) break;
    }
    std::vector<std::uint64_t> renum(N, UINT64_MAX);
    std::uint64_t K = 0;
    for (std::size_t x = 0; x < N; ++x)
      if (renum[community[x]] == UINT64_MAX) renum[community[x]] = K++;
    for (auto& a : assignment) a = renum[community[a]];
    if (K == N) break;
    WeightedAdjacency next(K);
    for (std::size_t x = 0; x < N; ++x) {
      const auto cx = renum[community[x]];
      for (const auto& [y, w] : work[x]) next[cx].emplace_back(renum[community[y]], w);
    }
    merge_rows(next);
    work = std::move(next);
    if (Clock::now() >= deadline) {
      res.budget_exhausted = true;
      break;
    }
  }
  // Positions are in ascending id order, so grouping positions and sorting
  // groups by their first position orders everything by id.
  std::vector<std::vector<std::uint64_t>> groups;
  std::vector<std::int64_t> group_of(n, -1);
  for (std::size_t p = 0; p < n; ++p) {
    auto& g = group_of[assignment[p]];
    if (g < 0) {
      g = static_cast<std::int64_t>(groups.size());
      groups.emplace_back();
    }
    groups[g].push_back(p);
  }
  for (const auto& g : groups) {
    IdList members;
    members.reserve(g.size());
    for (auto p : g) members.push_back(*ids[p]);
    res.communities.push_back(std::move(members));
  }
  return res;
}

CommunityResult community_detect_ephemeral(const IdList& node_ids,
                                           const std::vector<std::pair<std::string, std::string>>& edges,
                                           double resolution) {
  GraphInput g;
  for (const auto& id : node_ids) g.add_node(id, Bytes{0x80});
  for (const auto& [s, t] : edges) g.add_edge(s, t, Bytes{0x80});
  return modularity_communities(g, resolution);
}

}  // namespace ov::compute
