#include "ov/compute/datascience/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ov/compute/datascience/chacha.hpp"
#include "ov/compute/datascience/estimators.hpp"

namespace ov::compute {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The largest value, NaN passed over, from -infinity.
double largest_of(const std::vector<double>& v) {
  double m = -kInf;
  for (double x : v)
    if (x > m) m = x;
  return m;
}

}  // namespace

Result<StatsResult> compute_stats(const FeatureRows& rows) {
  StatsResult out;
  const std::size_t n = rows.size(), p = n ? rows.front().size() : 0;
  if (n == 0 || p == 0) return out;
  OV_TRY(check_row_lengths("compute_stats", "data", rows));
  const double d = n > 1 ? static_cast<double>(n - 1) : 1.0;
  out.means = column_means(rows, n, p);
  out.stds.assign(p, 0.0);
  out.mins.assign(p, kInf);
  out.maxs.assign(p, -kInf);
  for (std::size_t j = 0; j < p; ++j) {
    double sq = 0.0;
    for (const auto& r : rows) {
      sq += (r[j] - out.means[j]) * (r[j] - out.means[j]);
      if (r[j] < out.mins[j]) out.mins[j] = r[j];
      if (r[j] > out.maxs[j]) out.maxs[j] = r[j];
    }
    out.stds[j] = std::sqrt(sq / d);
  }
  out.correlation_matrix.assign(p, std::vector<double>(p, 0.0));
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b) {
      if (out.stds[a] > 1e-12 && out.stds[b] > 1e-12) {
        double s = 0.0;
        for (const auto& r : rows) s += (r[b] - out.means[b]) * (r[a] - out.means[a]);
        out.correlation_matrix[a][b] = (s / d) / (out.stds[b] * out.stds[a]);
      } else {
        out.correlation_matrix[a][b] = a == b ? 1.0 : 0.0;
      }
    }
  out.n_samples = n;
  out.n_features = p;
  return out;
}

Result<SplitResult> train_test_split(const FeatureRows& rows, const std::vector<double>& labels, double test_ratio,
                                     bool shuffle, std::uint64_t seed) {
  const std::size_t n = rows.size();
  if (labels.size() < n)
    return make_error("train_test_split: labels has " + std::to_string(labels.size()) + " values for " +
                      std::to_string(n) + " rows of data");
  // A negative ratio asks for more training rows than exist: all of them.
  const std::size_t n_train = static_cast<std::size_t>(
      std::min<std::uint64_t>(saturating_count(std::trunc(static_cast<double>(n) * (1.0 - test_ratio))), n));
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (shuffle && n > 1) {
    ChaCha8Rng rng(seed);
    for (std::size_t i = n - 1; i >= 1; --i) std::swap(order[i], order[rng.below(i + 1)]);
  }
  SplitResult out;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    if (k < n_train) {
      out.x_train.push_back(rows[i]);
      out.y_train.push_back(labels[i]);
    } else {
      out.x_test.push_back(rows[i]);
      out.y_test.push_back(labels[i]);
    }
  }
  return out;
}

Result<RegressionResult> linear_regression(const FeatureRows& x, const std::vector<double>& y) {
  RegressionResult out;
  const std::size_t n = x.size(), p = n ? x.front().size() : 0;
  if (n == 0 || y.size() != n || p == 0) return out;
  OV_TRY(check_row_lengths("linear_regression", "x", x));
  const std::size_t d = p + 1;
  std::vector<std::vector<double>> a(d, std::vector<double>(d, 0.0));
  std::vector<double> b(d, 0.0), row(d);
  for (std::size_t j = 0; j < n; ++j) {
    row[0] = 1.0;
    for (std::size_t k = 0; k < p; ++k) row[k + 1] = x[j][k];
    for (std::size_t k = 0; k < d; ++k) {
      b[k] += row[k] * y[j];
      for (std::size_t l = 0; l < d; ++l) a[k][l] += row[k] * row[l];
    }
  }
  const auto beta = solve_linear_system(a, b);
  out.intercept = beta[0];
  out.coefficients.assign(beta.begin() + 1, beta.end());
  double ysum = 0.0;
  for (double v : y) ysum += v;
  const double ybar = ysum / static_cast<double>(n);
  double ss_res = 0.0, ss_tot = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double fit = 0.0;
    const std::size_t m = std::min(p, x[j].size());
    for (std::size_t k = 0; k < m; ++k) fit += out.coefficients[k] * x[j][k];
    const double r = y[j] - (fit + out.intercept);
    out.residuals.push_back(r);
    ss_res += r * r;
    ss_tot += (y[j] - ybar) * (y[j] - ybar);
  }
  out.r_squared = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
  return out;
}

Result<PcaResult> pca(const FeatureRows& rows, std::uint64_t n_components) {
  PcaResult out;
  const std::size_t n = rows.size(), p = n ? rows.front().size() : 0;
  if (n == 0 || n_components == 0 || p == 0) return out;
  OV_TRY(check_row_lengths("pca", "data", rows));
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(p, n_components));
  const auto means = column_means(rows, n, p);
  FeatureRows centred(n, std::vector<double>(p));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < p; ++a) centred[i][a] = rows[i][a] - means[a];
  const double denom = n > 1 ? static_cast<double>(n - 1) : 1.0;
  std::vector<std::vector<double>> m(p, std::vector<double>(p, 0.0));
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = a; b < p; ++b) {
      double s = 0.0;
      for (const auto& c : centred) s += c[a] * c[b];
      m[a][b] = m[b][a] = s / denom;
    }
  std::vector<double> w(p);
  for (std::size_t comp = 0; comp < k; ++comp) {
    std::vector<double> v(p, 1.0 / std::sqrt(static_cast<double>(p)));
    double lambda = 0.0;
    for (int it = 0; it < 200; ++it) {
      for (std::size_t a = 0; a < p; ++a) {
        double s = 0.0;
        for (std::size_t b = 0; b < p; ++b) s += m[a][b] * v[b];
        w[a] = s;
      }
      lambda = 0.0;
      double norm2 = 0.0;
      for (std::size_t a = 0; a < p; ++a) {
        lambda += v[a] * w[a];
        norm2 += w[a] * w[a];
      }
      const double norm = std::sqrt(norm2);
      if (norm < 1e-15) break;
      for (std::size_t a = 0; a < p; ++a) v[a] = w[a] / norm;
    }
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) m[a][b] -= v[a] * lambda * v[b];
    out.components.push_back(v);
    out.explained_variance.push_back(lambda);
  }
  double total = 0.0;
  for (double l : out.explained_variance) total += l;
  for (double l : out.explained_variance) out.explained_variance_ratio.push_back(total > 0.0 ? l / total : 0.0);
  out.transformed.assign(n, std::vector<double>(k, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < k; ++c) {
      double s = 0.0;
      for (std::size_t a = 0; a < p; ++a) s += centred[i][a] * out.components[c][a];
      out.transformed[i][c] = s;
    }
  return out;
}

Result<KMeansResult> kmeans(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iter) {
  KMeansResult out;
  const std::size_t n = rows.size(), p = n ? rows.front().size() : 0;
  if (n == 0 || k == 0 || p == 0) return out;
  OV_TRY(check_row_lengths("kmeans", "data", rows));
  const std::size_t kk = static_cast<std::size_t>(std::min<std::uint64_t>(n, k));
  for (std::size_t c = 0; c < kk; ++c) out.centroids.emplace_back(rows[c].begin(), rows[c].begin() + p);
  out.labels.assign(n, 0);
  while (out.n_iterations < max_iter) {
    ++out.n_iterations;
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t best = 0;
      double best_d = kInf;
      for (std::size_t c = 0; c < kk; ++c) {
        const double dist = squared_row_distance(rows[i], out.centroids[c]);
        if (dist < best_d) {
          best_d = dist;
          best = c;
        }
      }
      if (best != out.labels[i]) changed = true;
      out.labels[i] = best;
    }
    if (!changed) break;
    std::vector<std::vector<double>> sums(kk, std::vector<double>(p, 0.0));
    std::vector<std::uint64_t> counts(kk, 0);
    for (std::size_t i = 0; i < n; ++i) {
      ++counts[out.labels[i]];
      for (std::size_t a = 0; a < p; ++a) sums[out.labels[i]][a] += rows[i][a];
    }
    for (std::size_t c = 0; c < kk; ++c)
      for (std::size_t a = 0; a < p; ++a)
        out.centroids[c][a] = counts[c] ? sums[c][a] / static_cast<double>(counts[c]) : 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) out.inertia += squared_row_distance(rows[i], out.centroids[out.labels[i]]);
  return out;
}

std::vector<double> softmax(const std::vector<double>& logits, double temperature) {
  if (logits.empty()) return {};
  const double m = largest_of(logits);
  const double t = std::fabs(temperature) < 1e-12 ? 1.0 : temperature;
  std::vector<double> e(logits.size());
  double s = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) s += e[i] = std::exp((logits[i] - m) / t);
  if (s == 0.0) return std::vector<double>(logits.size(), 0.0);
  for (double& v : e) v /= s;
  return e;
}

std::vector<double> log_softmax(const std::vector<double>& logits) {
  if (logits.empty()) return {};
  const double m = largest_of(logits);
  double s = 0.0;
  for (double x : logits) s += std::exp(x - m);
  const double l = std::log(s);
  std::vector<double> out;
  out.reserve(logits.size());
  for (double x : logits) out.push_back((x - m) - l);
  return out;
}

CrossEntropyResult cross_entropy(const std::vector<std::vector<double>>& logits, const std::vector<std::uint64_t>& labels) {
  CrossEntropyResult out;
  if (logits.empty() || labels.size() != logits.size()) return out;
  const double examples = static_cast<double>(logits.size());
  double total = 0.0;
  for (std::size_t j = 0; j < logits.size(); ++j) {
    auto q = softmax(logits[j], 1.0);
    const std::uint64_t t = labels[j];
    if (t < q.size()) {
      total += -std::log(std::max(q[t], 1e-12));
      q[t] -= 1.0;
    } else {
      total += 27.631021115928547;  // -ln 1e-12
    }
    for (double& g : q) g /= examples;
    out.grad.push_back(std::move(q));
  }
  out.loss = total / examples;
  return out;
}

DpoLossResult dpo_loss(const std::vector<double>& policy_chosen, const std::vector<double>& policy_rejected,
                       const std::vector<double>& ref_chosen, const std::vector<double>& ref_rejected, double beta) {
  DpoLossResult out;
  const std::size_t n = policy_chosen.size();
  if (n == 0 || policy_rejected.size() != n || ref_chosen.size() != n || ref_rejected.size() != n) return out;
  const double nd = static_cast<double>(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = ((policy_chosen[i] - policy_rejected[i]) - (ref_chosen[i] - ref_rejected[i])) * beta;
    const double sigma = 1.0 / (std::exp(-z) + 1.0);
    const double g = (sigma - 1.0) * beta / nd;
    out.grad_chosen.push_back(g);
    out.grad_rejected.push_back(-g);
    total += -std::log(sigma);
  }
  out.loss = total / nd;
  return out;
}

GrpoResult grpo_surrogate(const std::vector<double>& logprob, const std::vector<double>& old_logprob,
                          const std::vector<double>& advantage, double clip_eps) {
  GrpoResult out;
  const std::size_t n = logprob.size();
  if (n == 0 || old_logprob.size() != n || advantage.size() != n) return out;
  const double nd = static_cast<double>(n), lo = 1.0 - clip_eps, hi = 1.0 + clip_eps;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = std::exp(logprob[i] - old_logprob[i]);
    const double u = advantage[i] * r;
    const double c = std::fmin(hi, std::fmax(lo, r)) * advantage[i];
    const double o = std::fmin(u, c);  // a NaN side is ignored
    out.grad.push_back(std::fabs(o - u) < 1e-12 ? -u / nd : 0.0);
    total += -o;
  }
  out.loss = total / nd;
  return out;
}

double kl_divergence(const std::vector<double>& logprob, const std::vector<double>& ref_logprob) {
  if (logprob.empty() || ref_logprob.size() != logprob.size()) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < logprob.size(); ++i) {
    const double d = ref_logprob[i] - logprob[i];
    s += std::exp(d) - 1.0 - d;
  }
  return s / static_cast<double>(logprob.size());
}

}  // namespace ov::compute
