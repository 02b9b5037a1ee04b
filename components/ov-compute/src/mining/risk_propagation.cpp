#include "ov/compute/mining/risk_propagation.hpp"

#include <algorithm>
#include <cmath>

namespace ov::compute {

RiskPropagationResult propagate_risk(std::uint64_t n, const std::vector<IndexedEdge>& edges,
                                     const std::vector<double>& seed, const RiskPropagationSettings& settings) {
  RiskPropagationResult out;
  if (n == 0) return out;
  const std::size_t used = std::min<std::size_t>(seed.size(), n);
  const auto positive = [](double x) { return x > 0.0 ? x : 0.0; };  // NaN counts as 0
  double total = 0.0;
  for (std::size_t i = 0; i < used; ++i) total += positive(seed[i]);
  if (!(total > 0.0)) {
    out.scores.assign(n, 0.0);
    return out;
  }
  std::vector<double> r(n, 0.0);
  for (std::size_t i = 0; i < used; ++i) r[i] = positive(seed[i]) / total;

  std::vector<std::vector<std::pair<std::uint64_t, double>>> out_edges(n);
  std::vector<double> out_weight(n, 0.0);
  for (const auto& e : edges) {
    if (e.source >= n || e.target >= n) continue;
    const double w = std::max(e.weight, 0.0);
    out_edges[e.source].emplace_back(e.target, w);
    out_weight[e.source] += w;
  }
  const double d = std::clamp(settings.damping, 0.0, 1.0);
  std::vector<double> prev = r, next(n);
  for (std::uint64_t i = 0; i < settings.max_iterations; ++i) {
    double dangling_mass = 0.0;
    for (std::uint64_t u = 0; u < n; ++u)
      if (!(out_weight[u] > 0.0)) dangling_mass += prev[u];
    const double dangling = d * dangling_mass;
    for (std::uint64_t j = 0; j < n; ++j) next[j] = r[j] * dangling + (1.0 - d) * r[j];
    for (std::uint64_t u = 0; u < n; ++u) {
      if (!(out_weight[u] > 0.0)) continue;
      const double share = prev[u] * d / out_weight[u];
      for (const auto& [v, w] : out_edges[u]) next[v] = w * share + next[v];
    }
    double delta = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) delta += std::fabs(next[j] - prev[j]);
    if (settings.tolerance >= delta) {
      out.scores = std::move(next);
      out.iterations = i + 1;
      out.converged = true;
      return out;
    }
    std::swap(prev, next);
  }
  out.scores = std::move(prev);
  out.iterations = settings.max_iterations;
  out.converged = false;
  return out;
}

}  // namespace ov::compute
