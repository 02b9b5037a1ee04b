#include "ov/compute/mining/root_cause.hpp"

#include <algorithm>
#include <optional>

#include "ov/compute/numeric.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute {

RootCauseResult rank_root_causes(std::uint64_t n, const std::vector<IndexedEdge>& edges,
                                 const std::vector<double>& anomaly, std::uint64_t symptom,
                                 std::uint64_t max_hops, double decay) {
  RootCauseResult out;
  out.symptom = symptom;
  if (symptom >= n) return out;
  std::vector<double> strength(n, 0.0);
  std::vector<std::optional<std::uint64_t>> hops(n);
  strength[symptom] = 1.0;
  hops[symptom] = 0;
  const std::uint64_t levels = std::min(n, std::max<std::uint64_t>(max_hops, 1));
  if (!edges.empty()) {
    for (std::uint64_t c = 1; c <= levels; ++c) {
      bool taken = false;
      // Updates are seen by the later edges of the same pass.
      for (const auto& e : edges) {
        if (e.source >= n || e.target >= n) continue;
        if (hops[e.target] != c - 1) continue;
        const double w = std::clamp(e.weight, 0.0, 1.0);  // NaN stays NaN
        const double cand = w * strength[e.target];
        if (!hops[e.source] || cand > strength[e.source]) {
          strength[e.source] = cand;
          hops[e.source] = c;
          taken = true;
        }
      }
      if (!taken) break;
    }
  }
  const double base = decay > 0.0 && decay < 1.0 ? decay : 1.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == symptom || !hops[i]) continue;
    double a = i < anomaly.size() ? anomaly[i] : 0.0;
    if (!(a >= 0.0)) a = 0.0;
    const double score = a * strength[i] * powi(base, *hops[i]);
    out.causes.push_back({i, score, *hops[i]});
  }
  sort_causes_by_score(out.causes);
  return out;
}

}  // namespace ov::compute
