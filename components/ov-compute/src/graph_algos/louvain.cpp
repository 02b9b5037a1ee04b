#include "ov/compute/louvain.hpp"

#include <algorithm>
#include <map>
#include <numeric>

namespace ov::compute {

std::vector<std::uint64_t> seeded_visit_order(std::uint64_t n, std::optional<std::uint64_t> seed) {
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (seed && n != 1 && n > 0) {
    SplitMix64 rng(*seed);
    for (std::uint64_t l = n - 1; l >= 1; --l) {
      const std::uint64_t j = rng.next() % (l + 1);
      std::swap(order[l], order[j]);
    }
  }
  return order;
}

static double total_weight(const WeightedAdjacency& adj) {
  double m = 0;
  for (const auto& row : adj)
    for (const auto& p : row) m += p.second;
  return m;
}

double modularity_score(const WeightedAdjacency& adj, const std::vector<std::uint64_t>& labels,
                        double resolution) {
  const double m = total_weight(adj);
  if (!(m > 0)) return 0.0;
  // Only labels that some node carries contribute; the sums are kept per
  // label present (ascending), so huge label numbers cannot force a huge
  // allocation.
  std::map<std::uint64_t, std::pair<double, double>> sums;  // label -> (total, inside)
  for (std::size_t i = 0; i < adj.size() && i < labels.size(); ++i) {
    auto& s = sums[labels[i]];
    for (const auto& [j, w] : adj[i]) {
      s.first += w;
      if (j < labels.size() && labels[j] == labels[i]) s.second += w;
    }
  }
  double q = 0;
  for (const auto& [label, s] : sums) q += s.second / m - resolution * (s.first / m) * (s.first / m);
  return q;
}

std::vector<std::uint64_t> louvain_communities(const WeightedAdjacency& adj,
                                               const LouvainOptions& opts) {
  const std::size_t n = adj.size();
  if (n == 0) return {};
  const double m = total_weight(adj);
  std::vector<std::uint64_t> node_to_super(n);
  std::iota(node_to_super.begin(), node_to_super.end(), 0);
  if (!(m > 0)) return node_to_super;
  const double gamma = opts.resolution;
  WeightedAdjacency work = adj;
  std::uint64_t levels = 0;
  while (levels < opts.max_levels) {
    const std::size_t N = work.size();
    std::vector<double> k(N, 0.0), total(N, 0.0);
    std::vector<std::uint64_t> community(N);
    for (std::size_t i = 0; i < N; ++i) {
      for (const auto& p : work[i]) k[i] += p.second;
      community[i] = i;
      total[i] = k[i];
    }
    const auto order = seeded_visit_order(N, opts.seed);
    bool moved_any = false;
    if (opts.max_sweeps > 0) {
      std::uint64_t sweeps = 0;
      bool moved = true;
      std::map<std::uint64_t, double> w_to;
      while (moved && sweeps < opts.max_sweeps) {
        moved = false;
        ++sweeps;
        for (std::uint64_t t : order) {
          const std::uint64_t u = community[t];
          w_to.clear();
          for (const auto& [y, w] : work[t])
            if (y != t) w_to[community[y]] += w;
          total[u] -= k[t];
          std::uint64_t best = u;
          auto own = w_to.find(u);
          double best_gain = (own == w_to.end() ? 0.0 : own->second) - total[u] * gamma * k[t] / m;
          for (const auto& [c, wc] : w_to) {
            if (c == u) continue;
            const double gain = wc - total[c] * gamma * k[t] / m;
            if (gain > best_gain + 1e-12 || (gain > best_gain - 1e-12 && c < best)) {
              best = c;
              best_gain = gain;
            }
          }
          total[best] += k[t];
          community[t] = best;
          if (best != u) moved = true;
        }
        if (moved) moved_any = true;
      }
    }
    // Renumber by first appearance.
    std::vector<std::uint64_t> renum(N, UINT64_MAX);
    std::uint64_t K = 0;
    for (std::size_t i = 0; i < N; ++i) {
      auto& r = renum[community[i]];
      if (r == UINT64_MAX) r = K++;
    }
    if (!moved_any) break;
    ++levels;
    for (auto& s : node_to_super) s = renum[community[s]];
    if (K == N) break;
    std::vector<RowAccumulator> acc(K);
    for (std::size_t x = 0; x < N; ++x) {
      const std::uint64_t cx = renum[community[x]];
      for (const auto& [y, w] : work[x]) acc[cx][renum[community[y]]] += w;
    }
    WeightedAdjacency next(K);
    for (std::size_t c = 0; c < K; ++c) next[c] = into_sorted_row(std::move(acc[c]));
    work = std::move(next);
    if (K == 1) break;
  }
  std::uint64_t K = 0;
  std::vector<std::uint64_t> out(n);
  std::unordered_map<std::uint64_t, std::uint64_t> seen;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = seen.emplace(node_to_super[i], K);
    if (fresh) ++K;
    out[i] = it->second;
  }
  return out;
}

}  // namespace ov::compute
