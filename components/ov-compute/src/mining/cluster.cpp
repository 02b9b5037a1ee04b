#include "ov/compute/mining/cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "ov/compute/mining/rng.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kUnvisited = -2;
constexpr std::int64_t kNoise = -1;

std::uint64_t clamp_k(std::uint64_t k, std::size_t n) { return std::clamp<std::uint64_t>(k, 1, n); }

// The full symmetric distance matrix, each pair computed once.
std::vector<double> distance_matrix(const FeatureRows& rows) {
  const std::size_t n = rows.size();
  std::vector<double> d(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) d[i * n + j] = d[j * n + i] = row_distance(rows[i], rows[j]);
  return d;
}

}  // namespace

std::vector<std::uint64_t> dbscan_neighbours(const FeatureRows& rows, std::uint64_t p, double radius2) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t q = 0; q < rows.size(); ++q)
    if (squared_row_distance(rows[p], rows[q]) <= radius2) out.push_back(q);  // NaN never qualifies
  return out;
}

namespace {

// Neighbourhood queries through the rows sorted by their first component:
// a row within the radius lies within it on that component too, so only a
// window of the order needs the full distance test, which stays the exact
// criterion. Used when every row has the same length and no first
// component is NaN; otherwise every query scans all rows.
class NeighbourWindow {
 public:
  NeighbourWindow(const FeatureRows& rows, double radius2) : rows_(rows), radius2_(radius2) {
    usable_ = !rows.empty() && std::isfinite(radius2) && !rows.front().empty();
    for (std::uint64_t i = 0; usable_ && i < rows.size(); ++i)
      usable_ = rows[i].size() == rows.front().size() && !std::isnan(rows[i][0]);
    if (!usable_) return;
    for (std::uint64_t i = 0; i < rows.size(); ++i) by_first_.emplace_back(rows[i][0], i);
    std::sort(by_first_.begin(), by_first_.end());
  }

  std::vector<std::uint64_t> query(std::uint64_t p) const {
    if (!usable_) return dbscan_neighbours(rows_, p, radius2_);
    const double x = rows_[p][0];
    // A generous margin: the window only has to contain every candidate.
    const double half = std::sqrt(radius2_) * (1 + 1e-6) + std::fabs(x) * 1e-12 + 1e-300;
    auto lo = std::lower_bound(by_first_.begin(), by_first_.end(), std::make_pair(x - half, std::uint64_t{0}));
    std::vector<std::uint64_t> out;
    for (auto it = lo; it != by_first_.end() && it->first <= x + half; ++it)
      if (squared_row_distance(rows_[p], rows_[it->second]) <= radius2_) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const FeatureRows& rows_;
  double radius2_;
  bool usable_ = false;
  std::vector<std::pair<double, std::uint64_t>> by_first_;
};

}  // namespace

std::vector<std::int64_t> dbscan_labels(const FeatureRows& rows, double eps, std::uint64_t min_pts) {
  const std::size_t n = rows.size();
  std::vector<std::int64_t> labels(n, kUnvisited);
  const double r2 = eps * eps;
  const NeighbourWindow window(rows, r2);
  std::int64_t next_id = 0;
  std::vector<std::uint64_t> queue;
  for (std::uint64_t p = 0; p < n; ++p) {
    if (labels[p] != kUnvisited) continue;
    auto neighbours = window.query(p);
    if (neighbours.size() < min_pts) {
      labels[p] = kNoise;
      continue;
    }
    const std::int64_t c = next_id++;
    labels[p] = c;
    queue.assign(neighbours.begin(), neighbours.end());
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint64_t q = queue[head];
      if (labels[q] == kNoise) {
        labels[q] = c;  // a border point, not expanded
      } else if (labels[q] == kUnvisited) {
        labels[q] = c;
        const auto more = window.query(q);
        if (more.size() >= min_pts)
          for (std::uint64_t m : more)
            if (labels[m] == kUnvisited || labels[m] == kNoise) queue.push_back(m);
      }
    }
  }
  return labels;
}

Result<std::vector<std::int64_t>> agglomerative_labels(const FeatureRows& rows, std::uint64_t k, Linkage linkage) {
  const std::size_t n = rows.size();
  if (n == 0) return std::vector<std::int64_t>{};
  OV_TRY(check_pairwise_rows("hierarchical", n));
  const std::size_t k_eff = static_cast<std::size_t>(clamp_k(k, n));
  std::vector<double> d = distance_matrix(rows);
  std::vector<char> active(n, 1);
  std::vector<std::vector<std::uint64_t>> members(n);
  for (std::size_t i = 0; i < n; ++i) members[i] = {i};
  // Each row's nearest later active slot (first at the minimum), so the
  // global first-smallest pair is the first row at the smallest row minimum:
  // the same pair a full scan of (a ascending, b ascending) would take.
  std::vector<double> row_best(n, kInf);
  std::vector<std::size_t> row_arg(n, n);
  const auto rescan = [&](std::size_t a) {
    row_best[a] = kInf;
    row_arg[a] = n;
    for (std::size_t b = a + 1; b < n; ++b)
      if (active[b] && d[a * n + b] < row_best[a]) {
        row_best[a] = d[a * n + b];
        row_arg[a] = b;
      }
  };
  for (std::size_t a = 0; a < n; ++a) rescan(a);
  std::size_t clusters = n;
  while (clusters > k_eff) {
    std::size_t a = n;
    double best = kInf;
    for (std::size_t r = 0; r < n; ++r)
      if (active[r] && row_best[r] < best) {
        best = row_best[r];
        a = r;
      }
    if (a == n) break;  // only infinite or NaN distances remain
    const std::size_t b = row_arg[a];
    const double na = static_cast<double>(members[a].size()), nb = static_cast<double>(members[b].size());
    for (std::size_t c = 0; c < n; ++c) {
      if (!active[c] || c == a || c == b) continue;
      const double dac = d[a * n + c], dbc = d[b * n + c];
      double merged;
      switch (linkage) {
        case Linkage::Single: merged = std::fmin(dac, dbc); break;
        case Linkage::Complete: merged = std::fmax(dac, dbc); break;
        default: merged = (dac * na + dbc * nb) / (na + nb); break;
      }
      d[a * n + c] = d[c * n + a] = merged;
    }
    members[a].insert(members[a].end(), members[b].begin(), members[b].end());
    active[b] = 0;
    --clusters;
    rescan(a);
    for (std::size_t c = 0; c < b; ++c) {
      if (!active[c] || c == a) continue;
      if (row_arg[c] == a || row_arg[c] == b) {
        rescan(c);
      } else if (c < a) {
        const double v = d[c * n + a];
        if (v < row_best[c] || (v == row_best[c] && v < kInf && a < row_arg[c])) {
          row_best[c] = v;
          row_arg[c] = a;
        }
      }
    }
  }
  std::vector<std::int64_t> labels(n, 0);
  std::int64_t next = 0;
  for (std::size_t slot = 0; slot < n; ++slot) {
    if (!active[slot]) continue;
    for (std::uint64_t m : members[slot]) labels[m] = next;
    ++next;
  }
  return labels;
}

MixtureFit gmm_cluster(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed) {
  MixtureFit out;
  const std::size_t n = rows.size();
  if (n == 0) return out;
  const std::size_t d = rows.front().size();
  const std::size_t kk = static_cast<std::size_t>(clamp_k(k, n));
  const double nd = static_cast<double>(n);
  MiningRng rng(seed);
  std::vector<std::vector<double>> means;
  means.push_back(rows[rng.below(n)]);
  std::vector<double> nearest(n);
  while (means.size() < kk) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double best = kInf;
      for (const auto& m : means) {
        const double s = squared_row_distance(rows[i], m);
        if (s < best) best = s;
      }
      nearest[i] = best;
      total += best;
    }
    if (total <= 0.0) {
      for (std::size_t r = 0; means.size() < kk; ++r) means.push_back(rows[r]);
      break;
    }
    double t = rng.uniform() * total;
    std::size_t pick = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
      t -= nearest[i];
      if (t <= 0.0) {
        pick = i;
        break;
      }
    }
    means.push_back(rows[pick]);
  }
  std::vector<double> column_var(d);
  for (std::size_t c = 0; c < d; ++c) {
    double s = 0.0;
    for (const auto& r : rows) s += r[c];
    const double mean = s / nd;
    double sq = 0.0;
    for (const auto& r : rows) sq += (r[c] - mean) * (r[c] - mean);
    column_var[c] = std::max(sq / nd, 1e-6);
  }
  std::vector<std::vector<double>> vars(kk, column_var);
  std::vector<double> weights(kk, 1.0 / static_cast<double>(kk));
  auto& resp = out.responsibilities;
  resp.assign(n, std::vector<double>(kk, 0.0));
  std::vector<double> lp(kk);
  double previous = -kInf;
  const std::uint64_t passes = std::max<std::uint64_t>(max_iter, 1);
  for (std::uint64_t it = 0; it < passes; ++it) {
    double loglik = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double top = -kInf;
      for (std::size_t j = 0; j < kk; ++j) {
        double s = 0.0;
        for (std::size_t c = 0; c < d; ++c) {
          const double v = std::max(vars[j][c], 1e-12);
          const double diff = rows[i][c] - means[j][c];
          s += -0.5 * (std::log(v) + 1.8378770664093456 + diff * diff / v);
        }
        lp[j] = std::log(std::max(weights[j], 1e-300)) + s;
        if (lp[j] > top) top = lp[j];
      }
      double sum = 0.0;
      for (std::size_t j = 0; j < kk; ++j) sum += resp[i][j] = std::exp(lp[j] - top);
      for (std::size_t j = 0; j < kk; ++j) resp[i][j] /= sum;
      loglik += top + std::log(sum);
    }
    for (std::size_t j = 0; j < kk; ++j) {
      double nj = 0.0;
      for (std::size_t i = 0; i < n; ++i) nj += resp[i][j];
      weights[j] = nj / nd;
      const double denom = std::max(nj, 1e-300);
      for (std::size_t c = 0; c < d; ++c) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += resp[i][j] * rows[i][c];
        means[j][c] = s / denom;
      }
      for (std::size_t c = 0; c < d; ++c) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double diff = rows[i][c] - means[j][c];
          s += resp[i][j] * diff * diff;
        }
        vars[j][c] = std::max(s / denom, 1e-6);
      }
    }
    if ((std::fabs(loglik) + 1.0) * 1e-9 > std::fabs(loglik - previous)) break;
    previous = loglik;
  }
  out.labels.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < kk; ++j)
      if (resp[i][j] > resp[i][best]) best = j;
    out.labels[i] = static_cast<std::int64_t>(best);
  }
  return out;
}

Result<std::vector<std::int64_t>> kmedoids_labels(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iter) {
  const std::size_t n = rows.size();
  if (n == 0) return std::vector<std::int64_t>{};
  OV_TRY(check_pairwise_rows("kmedoids", n));
  const std::size_t kk = static_cast<std::size_t>(clamp_k(k, n));
  const std::vector<double> d = distance_matrix(rows);
  const auto at = [&](std::size_t t, std::size_t m) { return d[t * n + m]; };
  std::vector<std::size_t> medoids;
  std::vector<char> is_medoid(n, 0);
  {
    std::size_t first = 0;
    double best = kInf;
    for (std::size_t r = 0; r < n; ++r) {
      double s = 0.0;
      for (std::size_t t = 0; t < n; ++t) s += at(r, t);
      if (s < best) {  // a NaN sum never replaces the candidate
        best = s;
        first = r;
      }
    }
    medoids.push_back(first);
    is_medoid[first] = 1;
  }
  // The smallest distance of row t to the medoid list (NaN never taken).
  const auto nearest_of = [&](std::size_t t, const std::vector<std::size_t>& list) {
    double best = kInf;
    for (std::size_t m : list)
      if (at(t, m) < best) best = at(t, m);
    return best;
  };
  std::vector<double> f(n);
  while (medoids.size() < kk) {
    for (std::size_t t = 0; t < n; ++t) f[t] = nearest_of(t, medoids);
    std::size_t pick = n;
    double best = -kInf;
    for (std::size_t l = 0; l < n; ++l) {
      if (is_medoid[l]) continue;
      double gain = 0.0;
      for (std::size_t t = 0; t < n; ++t) gain += std::fmax(0.0, f[t] - at(t, l));
      if (gain > best) {
        best = gain;
        pick = l;
      }
    }
    if (pick == n) break;
    medoids.push_back(pick);
    is_medoid[pick] = 1;
  }
  const std::uint64_t swaps = std::max<std::uint64_t>(max_iter, 1);
  std::vector<double> without(n);
  std::vector<std::size_t> trial;
  for (std::uint64_t s = 0; s < swaps; ++s) {
    double cost = 0.0;
    for (std::size_t t = 0; t < n; ++t) cost += nearest_of(t, medoids);
    double best_change = -1e-12;
    std::size_t best_p = 0, best_c = n;
    for (std::size_t p = 0; p < medoids.size(); ++p) {
      trial = medoids;
      trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(p));
      for (std::size_t t = 0; t < n; ++t) without[t] = nearest_of(t, trial);
      for (std::size_t c = 0; c < n; ++c) {
        if (is_medoid[c]) continue;
        // The minimum of a set does not depend on the order it is taken in.
        double next = 0.0;
        for (std::size_t t = 0; t < n; ++t) next += at(t, c) < without[t] ? at(t, c) : without[t];
        const double change = next - cost;
        if (change < best_change) {
          best_change = change;
          best_p = p;
          best_c = c;
        }
      }
    }
    if (best_c == n) break;
    is_medoid[medoids[best_p]] = 0;
    medoids[best_p] = best_c;
    is_medoid[best_c] = 1;
  }
  std::vector<std::uint64_t> positions(medoids.size()), keys(medoids.begin(), medoids.end());
  for (std::size_t p = 0; p < medoids.size(); ++p) positions[p] = p;
  sort_indices_by_u64_key(positions, keys);
  std::vector<std::int64_t> rank_of(medoids.size());
  for (std::size_t r = 0; r < positions.size(); ++r) rank_of[positions[r]] = static_cast<std::int64_t>(r);
  std::vector<std::int64_t> labels(n);
  for (std::size_t t = 0; t < n; ++t) {
    std::size_t best_p = 0;
    double best = kInf;
    for (std::size_t p = 0; p < medoids.size(); ++p)
      if (at(t, medoids[p]) < best) {
        best = at(t, medoids[p]);
        best_p = p;
      }
    labels[t] = rank_of[best_p];
  }
  return labels;
}

ClusterResult summarize_clusters(const FeatureRows& rows, std::vector<std::int64_t> labels,
                                 std::optional<std::vector<std::vector<double>>> responsibilities) {
  ClusterResult out;
  std::map<std::int64_t, std::vector<std::uint64_t>> groups;  // ordered: labels ascending
  for (std::uint64_t i = 0; i < labels.size(); ++i) groups[labels[i]].push_back(i);
  const std::size_t d = rows.empty() ? 0 : rows.front().size();
  for (auto& [label, members] : groups) {
    ClusterSummary s;
    s.cluster_id = label;
    s.centroid.assign(d, 0.0);
    for (std::uint64_t m : members)
      for (std::size_t c = 0; c < d; ++c) s.centroid[c] += rows[m][c];
    for (double& v : s.centroid) v /= static_cast<double>(members.size());
    double total = 0.0;
    for (std::uint64_t m : members) total += row_distance(rows[m], s.centroid);
    s.score = total / static_cast<double>(members.size());
    s.members = std::move(members);
    out.clusters.push_back(std::move(s));
  }
  out.labels = std::move(labels);
  out.responsibilities = std::move(responsibilities);
  return out;
}

Result<ClusterResult> cluster_vectors(const FeatureRows& rows, const ClusterSpec& spec) {
  if (rows.empty()) return ClusterResult{};
  OV_TRY(check_row_lengths("cluster_vectors", "rows", rows));
  if (const auto* s = std::get_if<DbscanSpec>(&spec)) return summarize_clusters(rows, dbscan_labels(rows, s->eps, s->min_pts), std::nullopt);
  if (const auto* s = std::get_if<HierarchicalSpec>(&spec)) {
    OV_ASSIGN_OR_RETURN(auto labels, agglomerative_labels(rows, s->k, s->linkage));
    return summarize_clusters(rows, std::move(labels), std::nullopt);
  }
  if (const auto* s = std::get_if<GmmSpec>(&spec)) {
    auto fit = gmm_cluster(rows, s->k, s->max_iter, s->seed);
    return summarize_clusters(rows, std::move(fit.labels), std::move(fit.responsibilities));
  }
  const auto& s = std::get<KMedoidsSpec>(spec);
  OV_ASSIGN_OR_RETURN(auto labels, kmedoids_labels(rows, s.k, s.max_iter));
  return summarize_clusters(rows, std::move(labels), std::nullopt);
}

}  // namespace ov::compute
