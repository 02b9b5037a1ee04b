#include "ov/compute/mining/anomaly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEuler = 0.5772156649015329;

// The middle of an ascending list; the mean of the two middle values for an
// even length.
double median_of_sorted(const std::vector<double>& v) {
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

// Average path length of an unsuccessful search in a binary tree of m rows.
double average_path(double m) { return 2.0 * (std::log(m - 1.0) + kEuler) - 2.0 * (m - 1.0) / m; }

std::uint64_t saturate_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

double path_length(const IsolationNode& root, std::span<const double> row) {
  const IsolationNode* node = &root;
  double splits = 0.0;
  while (!node->leaf()) {
    // NaN goes right, as when the tree was built.
    node = row[node->feature] < node->split ? node->left.get() : node->right.get();
    splits += 1.0;
  }
  return node->size > 1 ? splits + average_path(static_cast<double>(node->size)) : splits;
}

}  // namespace

double LinearKernel::operator()(std::span<const double> a, std::span<const double> b) const {
  const std::size_t m = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < m; ++i) s += a[i] * b[i];
  return s;
}

double RbfKernel::operator()(std::span<const double> a, std::span<const double> b) const {
  return std::exp(-gamma_ * squared_row_distance(a, b));
}

double default_anomaly_threshold(const AnomalyDetector& detector) {
  static constexpr double kDefaults[] = {3.5, 0.6, 1.5, 0.0};
  return kDefaults[detector.index()];
}

std::vector<double> zscore_scores(const FeatureRows& rows) {
  const std::size_t n = rows.size();
  std::vector<double> scores(n, 0.0);
  if (n == 0) return scores;
  const std::size_t d = rows.front().size();
  std::vector<double> col(n), dev(n);
  for (std::size_t c = 0; c < d; ++c) {
    for (std::size_t i = 0; i < n; ++i) col[i] = rows[i][c];
    sort_f64_ascending(col);
    const double median = median_of_sorted(col);
    for (std::size_t i = 0; i < n; ++i) dev[i] = std::fabs(col[i] - median);
    sort_f64_ascending(dev);
    const double mad = median_of_sorted(dev);
    double sum = 0.0;
    for (double v : col) sum += v;
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (double v : col) sq += (v - mean) * (v - mean);
    const double sd = std::sqrt(sq / static_cast<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const double x = rows[i][c];
      double u = 0.0;
      if (mad > 1e-12) u = (x - median) * 0.6745 / mad;
      else if (sd > 1e-12) u = (x - mean) / sd;
      if (std::fabs(u) > scores[i]) scores[i] = std::fabs(u);  // NaN is passed over
    }
  }
  return scores;
}

std::unique_ptr<IsolationNode> build_isolation_tree(const FeatureRows& rows, std::vector<std::uint64_t> sample,
                                                    std::size_t d, std::uint64_t depth, std::uint64_t height_limit,
                                                    MiningRng& rng) {
  auto node = std::make_unique<IsolationNode>();
  node->size = sample.size();
  if (sample.size() <= 1 || depth >= height_limit || d == 0) return node;
  const std::size_t f = static_cast<std::size_t>(rng.below(d));
  double lo = kInf, hi = -kInf;
  for (std::uint64_t r : sample) {
    const double x = rows[r][f];
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (lo >= hi) return node;
  const double split = (hi - lo) * rng.uniform() + lo;
  std::vector<std::uint64_t> left, right;
  for (std::uint64_t r : sample) (rows[r][f] < split ? left : right).push_back(r);
  sample = {};
  node->feature = f;
  node->split = split;
  node->left = build_isolation_tree(rows, std::move(left), d, depth + 1, height_limit, rng);
  node->right = build_isolation_tree(rows, std::move(right), d, depth + 1, height_limit, rng);
  return node;
}

std::vector<double> isolation_forest_scores(const FeatureRows& rows, std::uint64_t n_trees, std::uint64_t sample_size,
                                            std::uint64_t seed) {
  const std::uint64_t n = rows.size();
  std::vector<double> scores(n);
  if (n == 0) return scores;
  const std::size_t d = rows.front().size();
  const std::uint64_t psi = std::max<std::uint64_t>(1, std::min(sample_size, n));
  const std::uint64_t trees = std::max<std::uint64_t>(1, n_trees);
  const std::uint64_t height = std::max<std::uint64_t>(1, saturate_u64(std::ceil(std::log2(static_cast<double>(psi)))));
  const double norm = psi > 1 ? std::max(average_path(static_cast<double>(psi)), 1e-12) : 1e-12;
  MiningRng rng(seed);
  std::vector<double> total(n, 0.0);
  std::vector<std::uint64_t> order(n);
  for (std::uint64_t t = 0; t < trees; ++t) {
    std::iota(order.begin(), order.end(), 0);
    for (std::uint64_t l = 0; l < psi; ++l) std::swap(order[l], order[l + rng.below(n - l)]);
    const auto root = build_isolation_tree(rows, std::vector<std::uint64_t>(order.begin(), order.begin() + psi), d, 0,
                                           height, rng);
    for (std::uint64_t i = 0; i < n; ++i) total[i] += path_length(*root, rows[i]);
  }
  for (std::uint64_t i = 0; i < n; ++i)
    scores[i] = std::pow(2.0, -(total[i] / static_cast<double>(trees)) / norm);
  return scores;
}

Result<std::vector<double>> lof_scores(const FeatureRows& rows, std::uint64_t k) {
  const std::uint64_t n = rows.size();
  OV_TRY(check_pairwise_rows("lof", n));
  const std::uint64_t k_eff = std::max<std::uint64_t>(1, std::min<std::uint64_t>(k, std::max<std::uint64_t>(n, 2) - 1));
  const std::size_t take = static_cast<std::size_t>(std::min(n > 0 ? n - 1 : 0, k_eff));
  // Each row's neighbours with their distances; the full matrix is never
  // needed beyond one row at a time.
  std::vector<std::vector<std::uint64_t>> neighbours(n);
  std::vector<std::vector<double>> neighbour_dist(n);
  std::vector<double> k_distance(n, 0.0), dist(n);
  std::vector<std::uint64_t> order;
  for (std::uint64_t p = 0; p < n; ++p) {
    for (std::uint64_t j = 0; j < n; ++j) dist[j] = j == p ? 0.0 : row_distance(rows[p], rows[j]);
    order.clear();
    for (std::uint64_t j = 0; j < n; ++j)
      if (j != p) order.push_back(j);
    sort_first_indices_by_row_value(order, dist, take);
    order.resize(take);
    neighbours[p] = order;
    for (std::uint64_t o : order) neighbour_dist[p].push_back(dist[o]);
    if (!order.empty()) k_distance[p] = neighbour_dist[p].back();
  }
  std::vector<double> lrd(n, 0.0);
  for (std::uint64_t p = 0; p < n; ++p) {
    if (neighbours[p].empty()) continue;
    double sum = 0.0;
    for (std::size_t x = 0; x < neighbours[p].size(); ++x)
      sum += std::fmax(neighbour_dist[p][x], k_distance[neighbours[p][x]]);  // a NaN side yields the other
    const double mean = sum / static_cast<double>(neighbours[p].size());
    lrd[p] = mean > 1e-12 ? 1.0 / mean : kInf;
  }
  std::vector<double> scores(n, 1.0);
  for (std::uint64_t p = 0; p < n; ++p) {
    if (neighbours[p].empty() || !(lrd[p] > 0.0) || std::isinf(lrd[p])) continue;
    double sum = 0.0;
    for (std::uint64_t o : neighbours[p]) sum += lrd[o];
    scores[p] = (sum / static_cast<double>(neighbours[p].size())) / lrd[p];
  }
  return scores;
}

Result<std::vector<double>> one_class_svm_scores(const FeatureRows& rows, SvmKernel kernel, double gamma, double nu) {
  const std::uint64_t n = rows.size();
  if (n == 0) return std::vector<double>{};
  OV_TRY(check_pairwise_rows("ocsvm", n));
  OV_TRY(check_finite_rows(rows));
  const std::size_t d = rows.front().size();
  const double g = gamma > 0.0 ? gamma : 1.0 / static_cast<double>(d);
  const LinearKernel linear;
  const RbfKernel rbf(g);
  const SvmKernelFunction& kfun = kernel == SvmKernel::Linear ? static_cast<const SvmKernelFunction&>(linear) : rbf;
  std::vector<double> K(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i; j < n; ++j) K[i * n + j] = K[j * n + i] = kfun(rows[i], rows[j]);

  const double nd = static_cast<double>(n);
  const double C = 1.0 / (std::fmin(std::fmax(nu, 1e-6), 1.0) * nd);
  std::vector<double> alpha(n, std::min(1.0 / nd, C));
  {
    double sum = 0.0;
    for (double a : alpha) sum += a;
    for (double& a : alpha) a = std::min(a / sum, C);
    const auto shortfall = [&] {
      double s = 0.0;
      for (double a : alpha) s += a;
      return 1.0 - s;
    };
    double w = shortfall();
    while (w > 1e-9) {
      std::vector<std::size_t> free;
      for (std::size_t i = 0; i < n; ++i)
        if (alpha[i] < C - 1e-12) free.push_back(i);
      if (free.empty()) break;
      const double share = w / static_cast<double>(free.size());
      for (std::size_t i : free) alpha[i] += std::min(share, C - alpha[i]);
      const double next = shortfall();
      if (std::fabs(next - w) < 1e-12) break;
      w = next;
    }
  }
  // g_i = sum_m alpha_m K[i][m] in index order. A sum is reused only while
  // no weight has changed since it was formed, so every value is the one a
  // fresh summation would give.
  std::vector<double> g_cache(n);
  std::vector<std::uint64_t> g_stamp(n, 0);
  std::uint64_t generation = 1;
  const auto weighted = [&](std::size_t i) {
    if (g_stamp[i] == generation) return g_cache[i];
    double s = 0.0;
    const double* row = &K[i * n];
    for (std::size_t m = 0; m < n; ++m) s += alpha[m] * row[m];
    g_cache[i] = s;
    g_stamp[i] = generation;
    return s;
  };
  for (int sweep = 0; sweep < 50; ++sweep) {
    bool changed = false;
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t l = k + 1; l < n; ++l) {
        const double eta = K[l * n + l] + K[k * n + k] - 2.0 * K[k * n + l];
        if (eta <= 1e-12) continue;
        const double s = alpha[k] + alpha[l];
        const double hi = std::min(s, C), lo = std::max(s - C, 0.0);
        if (hi - lo < 1e-15) continue;
        const double gk = weighted(k), gl = weighted(l);
        const double a = std::min(hi, std::max(lo, alpha[k] + (gl - gk) / eta));
        if (std::fabs(a - alpha[k]) > 1e-12) {
          alpha[k] = a;
          alpha[l] = s - a;
          changed = true;
          ++generation;
        }
      }
    }
    if (!changed) break;
  }
  double rho_sum = 0.0;
  std::uint64_t free_rows = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (alpha[i] > 1e-8 && alpha[i] < C - 1e-8) {
      rho_sum += weighted(i);
      ++free_rows;
    }
  double rho;
  if (free_rows > 0) {
    rho = rho_sum / static_cast<double>(free_rows);
  } else {
    double all = 0.0;
    for (std::size_t i = 0; i < n; ++i) all += weighted(i);
    rho = all / nd;
  }
  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    // K[j][i] is kernel(row j, row i): both kernels are symmetric bit for bit.
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += alpha[j] * K[j * n + i];
    scores[i] = -(s - rho);
  }
  return scores;
}

Result<AnomalyResult> detect_anomalies(const FeatureRows& rows, const AnomalyDetector& detector,
                                       std::optional<double> threshold) {
  AnomalyResult out;
  out.threshold = threshold ? *threshold : default_anomaly_threshold(detector);
  if (rows.empty()) return out;
  const std::size_t d = rows.front().size();
  for (const auto& r : rows)
    if (r.size() < d) return make_error("mining: all feature rows must have the same dimensionality");
  if (std::holds_alternative<ZScoreDetector>(detector)) {
    out.scores = zscore_scores(rows);
  } else if (const auto* f = std::get_if<IsolationForestDetector>(&detector)) {
    out.scores = isolation_forest_scores(rows, f->n_trees, f->sample_size, f->seed);
  } else if (const auto* l = std::get_if<LofDetector>(&detector)) {
    OV_ASSIGN_OR_RETURN(out.scores, lof_scores(rows, l->k));
  } else {
    const auto& s = std::get<OneClassSvmDetector>(detector);
    OV_ASSIGN_OR_RETURN(out.scores, one_class_svm_scores(rows, s.kernel, s.gamma, s.nu));
  }
  const bool strict = std::holds_alternative<OneClassSvmDetector>(detector);
  out.flags.reserve(out.scores.size());
  for (double s : out.scores) out.flags.push_back(strict ? s > out.threshold : s >= out.threshold);
  return out;
}

}  // namespace ov::compute
