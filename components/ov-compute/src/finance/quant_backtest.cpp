#include <algorithm>
#include <cmath>
#include <string>

#include "common.hpp"
#include "ov/compute/finance/quant.hpp"
#include "ov/compute/numeric.hpp"

namespace ov::compute::finance {

namespace {

// C(n, k), saturating at UINT64_MAX.
std::uint64_t combinations(std::uint64_t n, std::uint64_t k) {
  k = std::min(k, n - k);
  std::uint64_t c = 1;
  for (std::uint64_t i = 1; i <= k; ++i) {
    // c * (n - k + i) / i stays exact: c * (n-k+i) is divisible by i.
    const std::uint64_t f = n - k + i;
    if (c > UINT64_MAX / f) return UINT64_MAX;
    c = c * f / i;
  }
  return c;
}

// Every completion of `current` from position `depth` on, in lexicographic
// order; `visit` sees each full subset.
template <class Visit>
void enumerate_combinations(std::uint64_t start, std::size_t depth, std::uint64_t n_groups,
                            std::vector<std::uint64_t>& current, Visit& visit) {
  if (depth == current.size()) {
    visit(current);
    return;
  }
  for (std::uint64_t g = start; g < n_groups; ++g) {
    current[depth] = g;
    enumerate_combinations(g + 1, depth + 1, n_groups, current, visit);
  }
}

}  // namespace

ov::Result<std::vector<CpcvSplit>> purged_cpcv(std::uint64_t n_samples, std::uint64_t n_groups,
                                               std::uint64_t n_test_groups, std::uint64_t purge_window,
                                               std::uint64_t embargo) {
  std::vector<CpcvSplit> out;
  if (n_test_groups < 1 || n_test_groups > n_groups || n_samples < 1) return out;
  const std::uint64_t splits = combinations(n_groups, n_test_groups);
  // Each split is a record of its own besides its indices, so the number of
  // splits is bounded too.
  if (splits > kMaxCpcvSplits || splits > kMaxCpcvIndices / n_samples)
    return ov::Error("FinancePurgedCpcv: " + std::to_string(splits) + " splits of up to " +
                     std::to_string(n_samples) + " samples exceed the limit of " + std::to_string(kMaxCpcvIndices) +
                     " indices or " + std::to_string(kMaxCpcvSplits) + " splits");
  const std::uint64_t v = n_samples / n_groups;
  auto group_start = [&](std::uint64_t g) { return g * v; };
  auto group_end = [&](std::uint64_t g) { return g + 1 == n_groups ? n_samples : (g + 1) * v; };
  out.reserve(splits);
  std::vector<bool> excluded(n_samples);
  auto visit = [&](const std::vector<std::uint64_t>& subset) {
    CpcvSplit split;
    std::fill(excluded.begin(), excluded.end(), false);
    for (std::uint64_t g : subset) {
      const std::uint64_t s = group_start(g), e = group_end(g);
      for (std::uint64_t i = s; i < e; ++i) {
        split.test.push_back(i);
        excluded[i] = true;
      }
      for (std::uint64_t i = s > purge_window ? s - purge_window : 0; i < s; ++i) excluded[i] = true;
      const std::uint64_t embargo_end = n_samples - e > embargo ? e + embargo : n_samples;
      for (std::uint64_t i = e; i < embargo_end; ++i) excluded[i] = true;
    }
    for (std::uint64_t i = 0; i < n_samples; ++i)
      if (!excluded[i]) split.train.push_back(i);
    out.push_back(std::move(split));
  };
  std::vector<std::uint64_t> current(n_test_groups);
  enumerate_combinations(0, 0, n_groups, current, visit);
  return out;
}

double deflated_sharpe(double observed_sr, std::uint64_t n_trials, std::span<const double> sr_returns) {
  const std::size_t t = sr_returns.size();
  if (t < 4 || n_trials == 0) return 0.0;
  const double mu = mean_of(sr_returns);
  double m2 = 0, m3 = 0, m4 = 0;
  for (double r : sr_returns) {
    const double d = r - mu;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m2 /= double(t);
  m3 /= double(t);
  m4 /= double(t);
  double skew = 0, kurt = 0;
  if (m2 > 1e-18) {
    skew = m3 / std::pow(m2, 1.5);
    kurt = m4 / (m2 * m2) - 3.0;
  }
  const double sr = observed_sr;
  const double var = (1.0 - skew * sr + (kurt / 4.0) * sr * sr) / double(t - 1);
  if (var <= 0) return 0.0;
  const double n = double(n_trials);
  const double sr0 = 0.5772156649 * normal_quantile(1.0 - 1.0 / (n * 2.718281828459045)) +
                     0.4227843351 * normal_quantile(1.0 - 1.0 / n);
  return normal_cdf_approx((sr - sr0) / std::sqrt(var));
}

ov::Result<double> probability_backtest_overfit(const Matrix& insample, const Matrix& oos) {
  constexpr std::string_view kOp = "FinanceProbabilityBacktestOverfit";
  const std::size_t s = insample.size();
  if (s == 0 || s != oos.size()) return 0.0;
  const std::size_t m = insample[0].size();
  if (m == 0) return 0.0;
  for (std::size_t i = 0; i < s; ++i) {
    if (insample[i].size() < m)
      return short_list(kOp, "insample row " + std::to_string(i), insample[i].size(), "insample row 0", m);
    if (oos[i].size() < m) return short_list(kOp, "oos row " + std::to_string(i), oos[i].size(), "insample row 0", m);
  }
  const double threshold = double(m - 1) * 0.5;
  std::size_t overfit = 0;
  for (std::size_t i = 0; i < s; ++i) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < m; ++j)
      if (insample[i][j] > insample[i][best]) best = j;
    std::size_t rank = 0;
    for (std::size_t j = 0; j < m; ++j)
      if (oos[i][j] < oos[i][best]) ++rank;
    if (double(rank) < threshold) ++overfit;
  }
  return double(overfit) / double(s);
}

ov::Result<double> effective_independent_n(const Matrix& rows) {
  constexpr std::string_view kOp = "FinanceEffectiveIndependentN";
  const std::size_t k = rows.size();
  if (k == 0) return 0.0;
  if (k > kMaxSeries) return over_limit(kOp, "returns_matrix rows", k, kMaxSeries);
  const std::size_t t = rows[0].size();
  if (t < 2) return double(k);
  for (std::size_t i = 0; i < k; ++i)
    if (rows[i].empty()) return ov::Error(std::string(kOp) + ": returns_matrix row " + std::to_string(i) + " is empty");
  std::vector<double> mean(k), sd(k);
  for (std::size_t i = 0; i < k; ++i) {
    mean[i] = mean_of(rows[i]);
    double v = 0;
    for (double x : rows[i]) v += (x - mean[i]) * (x - mean[i]);
    sd[i] = std::sqrt(v / double(rows[i].size()));
  }
  std::vector<std::vector<double>> a(k, std::vector<double>(k, 0.0));
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t l = 0; l < k; ++l) {
      if (sd[r] < 1e-12 || sd[l] < 1e-12) {
        a[r][l] = r == l ? 1.0 : 0.0;
        continue;
      }
      const std::size_t v = std::min({rows[r].size(), rows[l].size(), t});
      double sum = 0;
      for (std::size_t m = 0; m < v; ++m) sum += (rows[l][m] - mean[l]) * (rows[r][m] - mean[r]);
      a[r][l] = sum / (sd[r] * double(t) * sd[l]);
    }
  }
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (std::size_t p = 0; p < k; ++p)
      for (std::size_t q = p + 1; q < k; ++q) off += a[p][q] * a[p][q];
    if (off < 1e-14) break;
    for (std::size_t p = 0; p + 1 < k; ++p) {
      for (std::size_t q = p + 1; q < k; ++q) {
        if (std::abs(a[p][q]) < 1e-18) continue;
        // The angle that zeroes a_pq under the updates below: with
        // atan2(+2 a_pq, ...) they would double the entry instead, and the
        // sweep would never diagonalise a matrix with unequal diagonal.
        const double theta = 0.5 * std::atan2(-2.0 * a[p][q], a[p][p] - a[q][q]);
        const double c = std::cos(theta), s = std::sin(theta);
        for (std::size_t r = 0; r < k; ++r) {
          const double rp = a[r][p], rq = a[r][q];
          a[r][p] = c * rp - s * rq;
          a[r][q] = s * rp + c * rq;
        }
        for (std::size_t j = 0; j < k; ++j) {
          const double pj = a[p][j], qj = a[q][j];
          a[p][j] = c * pj - s * qj;
          a[q][j] = s * pj + c * qj;
        }
      }
    }
  }
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < k; ++i) {
    s1 += a[i][i];
    s2 += a[i][i] * a[i][i];
  }
  return s2 > 1e-12 ? s1 * s1 / s2 : double(k);
}

}  // namespace ov::compute::finance
