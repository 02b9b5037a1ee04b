#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common.hpp"
#include "ov/compute/finance/quant.hpp"
#include "ov/compute/finance/risk.hpp"

namespace ov::compute::finance {

namespace {

struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

constexpr double kFpMin = 1e-30;
double away_from_zero(double v) { return std::abs(v) < kFpMin ? kFpMin : v; }

}  // namespace

ov::Result<double> empirical_kelly(double p, double b, std::span<const double> historical_returns,
                                   std::uint64_t n_simulations, std::uint64_t seed) {
  if (n_simulations > kMaxSimulations)
    return over_limit("FinanceEmpiricalKelly", "n_simulations", n_simulations, kMaxSimulations);
  if (b <= 0) return 0.0;
  const double k = (p * b - (1.0 - p)) / b;
  if (k <= 0) return 0.0;
  if (historical_returns.empty() || n_simulations == 0) return std::fmin(k, 1.0);
  const std::uint64_t l = historical_returns.size();
  SplitMix64 rng{seed};
  std::vector<double> means;
  means.reserve(n_simulations);
  for (std::uint64_t s = 0; s < n_simulations; ++s) {
    double sum = 0;
    for (std::uint64_t i = 0; i < l; ++i) sum += historical_returns[rng.next() % l];
    means.push_back(sum / double(l));
  }
  double total = 0;
  for (double m : means) total += m;
  const double g = total / double(n_simulations);
  if (std::abs(g) < 1e-12) return 0.0;
  double var = 0;
  for (double m : means) var += (m - g) * (m - g);
  const double s = std::sqrt(var / double(n_simulations));
  return std::fmin(std::fmax(k * (1.0 - s / std::abs(g)), 0.0), 1.0);
}

double ln_gamma(double x) {
  if (x < 0.5) return 1.1447298858494002 - std::log(std::sin(std::numbers::pi * x)) - ln_gamma(1.0 - x);
  const double y = x - 1.0, t = y + 7.5;
  double a = 0.9999999999998099;
  a += 676.5203681218851 / (y + 1.0);
  a -= 1259.1392167224028 / (y + 2.0);
  a += 771.3234287776531 / (y + 3.0);
  a -= 176.6150291621406 / (y + 4.0);
  a += 12.507343278686905 / (y + 5.0);
  a -= 0.13857109526572012 / (y + 6.0);
  a += 9.984369578019572e-6 / (y + 7.0);
  a += 1.5056327351493116e-7 / (y + 8.0);
  return std::log(a) + ((y + 0.5) * std::log(t) + 0.9189385332046727 - t);
}

double beta_continued_fraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / away_from_zero(1.0 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= 199; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 / away_from_zero(1.0 + aa * d);
    c = away_from_zero(1.0 + aa / c);
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 / away_from_zero(1.0 + aa * d);
    c = away_from_zero(1.0 + aa / c);
    const double delta = d * c;
    h *= delta;
    if (std::abs(delta - 1.0) < 1e-12) break;
  }
  return h;
}

double incomplete_beta(double x, double a, double b) {
  if (x <= 0) return 0.0;
  if (x >= 1) return 1.0;
  const double front =
      std::exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + a * std::log(x) + b * std::log(1.0 - x));
  if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_continued_fraction(a, b, x) / a;
  return 1.0 - front * beta_continued_fraction(b, a, 1.0 - x) / b;
}

double inverse_incomplete_beta(double q, double a, double b) {
  if (q <= 0) return 0.0;
  if (q >= 1) return 1.0;
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (incomplete_beta(mid, a, b) < q) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2.0;
}

CredibleInterval posterior_credible_interval(double alpha, double beta, double level) {
  return CredibleInterval{inverse_incomplete_beta(level / 2.0, alpha, beta),
                          inverse_incomplete_beta(1.0 - level / 2.0, alpha, beta)};
}

ov::Result<double> bayesian_kelly(double alpha, double beta, double c, std::uint64_t n_quadrature) {
  if (n_quadrature > kMaxQuadratureNodes)
    return over_limit("FinanceBayesianKelly", "n_quadrature", n_quadrature, kMaxQuadratureNodes);
  if (c <= 0 || c >= 1) return 0.0;
  const std::uint64_t n = std::max<std::uint64_t>(n_quadrature, 8);
  const double nf = double(n);
  std::vector<double> nodes(n), weights(n);
  for (std::uint64_t j = 0; j < (n + 1) / 2; ++j) {
    double x = std::cos(std::numbers::pi * (double(j) + 0.75) / (nf + 0.5));
    double next = x, deriv = 0;
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
      double p0 = 1.0, p1 = x;
      for (std::uint64_t i = 1; i < n; ++i) {
        const double p2 = ((2.0 * double(i) + 1.0) * x * p1 - double(i) * p0) / (double(i) + 1.0);
        p0 = p1;
        p1 = p2;
      }
      deriv = nf * (x * p1 - p0) / (x * x - 1.0);
      next = x - p1 / deriv;
      if (std::abs(next - x) < 1e-14) break;
      x = next;
    }
    nodes[j] = -next;
    nodes[n - 1 - j] = next;
    weights[j] = weights[n - 1 - j] = 2.0 / ((1.0 - next * next) * deriv * deriv);
  }
  const double log_norm = ln_gamma(alpha) + ln_gamma(beta) - ln_gamma(alpha + beta);
  std::vector<double> u(n), q(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    u[j] = (nodes[j] + 1.0) / 2.0;
    const double pdf = u[j] > 0 && u[j] < 1
                           ? std::exp((alpha - 1.0) * std::log(u[j]) + (beta - 1.0) * std::log(1.0 - u[j]) - log_norm)
                           : 0.0;
    q[j] = weights[j] * 0.5 * pdf;
  }
  const double odds = (1.0 - c) / c;
  double best_f = 0.0, best_g = std::numeric_limits<double>::infinity();
  for (int k = 1; k <= 199; ++k) {
    const double f = k / 200.0;
    const double win = std::log(1.0 + odds * f), lose = std::log(1.0 - f);
    double g = 0;
    for (std::uint64_t j = 0; j < n; ++j) g += q[j] * (u[j] * win + (1.0 - u[j]) * lose);
    g = -g;
    if (g < best_g) {
      best_g = g;
      best_f = f;
    }
  }
  return std::fmax(best_f, 0.0);
}

}  // namespace ov::compute::finance
