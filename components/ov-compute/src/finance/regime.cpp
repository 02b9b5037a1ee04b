#include "ov/compute/finance/regime.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common.hpp"
#include "ov/compute/finance/quant.hpp"
#include "ov/compute/finance/statespace.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute::finance {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kSqrt2Pi = 2.5066282746310002;

double safe_log(double v) { return std::log(std::fmax(v, 1e-300)); }

double log_emission(double x, double mu, double sigma) {
  const double z = (x - mu) / sigma;
  return safe_log(std::exp(-0.5 * z * z) / (sigma * kSqrt2Pi));
}

// Log-sum-exp of n values produced by value(i): the maximum ignores NaN; a
// NaN value still enters the sum.
template <class Value>
double log_sum_exp(std::size_t n, Value value) {
  double m = kNegInf;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = value(i);
    if (v > m) m = v;
  }
  if (std::isinf(m)) return kNegInf;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::exp(value(i) - m);
  return m + std::log(sum);
}

}  // namespace

ov::Result<RegimeFit> detect_regimes(std::span<const double> x, std::uint64_t n_states, std::uint64_t max_iter,
                                     double tol) {
  constexpr std::string_view kOp = "FinanceDetectRegimes";
  if (n_states > kMaxStates) return over_limit(kOp, "n_states", n_states, kMaxStates);
  if (max_iter > kMaxFitIterations) return over_limit(kOp, "max_iter", max_iter, kMaxFitIterations);
  const std::size_t t_len = x.size(), k_n = n_states;
  if (t_len != 0 && k_n > kMaxRegimeCells / t_len)
    return ov::Error(std::string(kOp) + ": " + std::to_string(t_len) + " observations x " + std::to_string(k_n) +
                     " states exceed the limit of " + std::to_string(kMaxRegimeCells) + " table entries");
  RegimeFit out;
  out.log_likelihood = 0.0;
  out.n_iterations = 0;
  if (t_len == 0 || k_n == 0) return out;

  std::vector<double> sorted(x.begin(), x.end());
  sort_f64_ascending(sorted);
  std::vector<double> mu(k_n), sigma(k_n), pi(k_n, 1.0 / double(k_n));
  std::vector<double> a(k_n * k_n, 1.0 / double(k_n));
  for (std::size_t k = 0; k < k_n; ++k) {
    const double pos = std::floor((double(k) + 0.5) / double(k_n) * double(t_len - 1));
    mu[k] = sorted[std::min<std::uint64_t>(t_len - 1, saturating_index(pos))];
  }
  const double m = mean_of(x);
  double ss = 0;
  for (double v : x) ss += (v - m) * (v - m);
  const double s = std::sqrt(ss / double(t_len));
  for (double& sg : sigma) sg = s > 1e-8 ? s : 1e-8;

  // Tables are row-major: entry (t, k) at t * K + k.
  std::vector<double> e(t_len * k_n), alpha(t_len * k_n), beta(t_len * k_n), gamma(t_len * k_n), log_a(k_n * k_n);
  auto at = [k_n](std::size_t t, std::size_t k) { return t * k_n + k; };
  double prev = kNegInf;
  std::uint64_t c = 0;
  while (c < max_iter) {
    ++c;
    for (std::size_t t = 0; t < t_len; ++t)
      for (std::size_t k = 0; k < k_n; ++k) e[at(t, k)] = log_emission(x[t], mu[k], sigma[k]);
    for (std::size_t i = 0; i < k_n * k_n; ++i) log_a[i] = safe_log(a[i]);
    for (std::size_t k = 0; k < k_n; ++k) alpha[at(0, k)] = safe_log(pi[k]) + e[at(0, k)];
    for (std::size_t t = 1; t < t_len; ++t)
      for (std::size_t j = 0; j < k_n; ++j)
        alpha[at(t, j)] =
            e[at(t, j)] + log_sum_exp(k_n, [&](std::size_t i) { return log_a[i * k_n + j] + alpha[at(t - 1, i)]; });
    for (std::size_t k = 0; k < k_n; ++k) beta[at(t_len - 1, k)] = 0.0;
    for (std::size_t t = t_len - 1; t-- > 0;)
      for (std::size_t i = 0; i < k_n; ++i)
        beta[at(t, i)] = log_sum_exp(
            k_n, [&](std::size_t j) { return e[at(t + 1, j)] + log_a[i * k_n + j] + beta[at(t + 1, j)]; });
    const double ll = log_sum_exp(k_n, [&](std::size_t k) { return alpha[at(t_len - 1, k)]; });
    if (tol > std::abs(ll - prev)) break;

    for (std::size_t t = 0; t < t_len; ++t) {
      const double r = log_sum_exp(k_n, [&](std::size_t k) { return alpha[at(t, k)] + beta[at(t, k)]; });
      for (std::size_t k = 0; k < k_n; ++k) gamma[at(t, k)] = std::exp(alpha[at(t, k)] + beta[at(t, k)] - r);
    }
    double g0 = 0;
    for (std::size_t k = 0; k < k_n; ++k) g0 += gamma[at(0, k)];
    for (std::size_t k = 0; k < k_n; ++k) pi[k] = std::fmax(gamma[at(0, k)] / g0, 1e-8);
    for (std::size_t i = 0; i < k_n; ++i) {
      double row = 0;
      for (std::size_t j = 0; j < k_n; ++j) {
        double sum = 0;
        for (std::size_t t = 0; t + 1 < t_len; ++t)
          sum += std::exp(log_a[i * k_n + j] + alpha[at(t, i)] + e[at(t + 1, j)] + beta[at(t + 1, j)] - ll);
        a[i * k_n + j] = std::fmax(sum, 1e-8);
        row += a[i * k_n + j];
      }
      const double norm = std::fmax(row, 1e-8);
      for (std::size_t j = 0; j < k_n; ++j) a[i * k_n + j] /= norm;
    }
    for (std::size_t k = 0; k < k_n; ++k) {
      double g = 0, gx = 0;
      for (std::size_t t = 0; t < t_len; ++t) {
        g += gamma[at(t, k)];
        gx += gamma[at(t, k)] * x[t];
      }
      if (!(g > 1e-8)) continue;
      mu[k] = gx / g;
      double gv = 0;
      for (std::size_t t = 0; t < t_len; ++t) gv += gamma[at(t, k)] * (x[t] - mu[k]) * (x[t] - mu[k]);
      sigma[k] = std::fmax(std::sqrt(gv / g), 1e-8);
    }
    prev = ll;
  }

  // Viterbi with the final parameters; delta reuses alpha, psi its own table.
  std::vector<std::uint64_t> psi(t_len * k_n, 0);
  std::vector<double>& delta = alpha;
  for (std::size_t i = 0; i < k_n * k_n; ++i) log_a[i] = safe_log(a[i]);
  for (std::size_t k = 0; k < k_n; ++k) delta[at(0, k)] = safe_log(pi[k]) + log_emission(x[0], mu[k], sigma[k]);
  for (std::size_t t = 1; t < t_len; ++t) {
    for (std::size_t j = 0; j < k_n; ++j) {
      double best = kNegInf;
      std::uint64_t arg = 0;
      for (std::size_t i = 0; i < k_n; ++i) {
        const double cand = log_a[i * k_n + j] + delta[at(t - 1, i)];
        if (cand > best) {
          best = cand;
          arg = i;
        }
      }
      delta[at(t, j)] = log_emission(x[t], mu[j], sigma[j]) + best;
      psi[at(t, j)] = arg;
    }
  }
  out.states.assign(t_len, 0);
  double best = kNegInf;
  for (std::size_t k = 0; k < k_n; ++k) {
    if (delta[at(t_len - 1, k)] > best) {
      best = delta[at(t_len - 1, k)];
      out.states[t_len - 1] = k;
    }
  }
  for (std::size_t t = t_len - 1; t > 0; --t) out.states[t - 1] = psi[at(t, out.states[t])];

  out.means = std::move(mu);
  out.stds = std::move(sigma);
  out.transition_matrix.assign(k_n, std::vector<double>(k_n));
  for (std::size_t i = 0; i < k_n; ++i)
    for (std::size_t j = 0; j < k_n; ++j) out.transition_matrix[i][j] = a[i * k_n + j];
  out.initial_probs = std::move(pi);
  out.log_likelihood = prev;
  out.n_iterations = c;
  return out;
}

}  // namespace ov::compute::finance
