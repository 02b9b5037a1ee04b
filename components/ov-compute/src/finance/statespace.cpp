#include "ov/compute/finance/statespace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common.hpp"
#include "linalg.hpp"

namespace ov::compute::finance {

namespace {

constexpr double kGainGuard = 1e-18;
constexpr double kInf = std::numeric_limits<double>::infinity();

double gain(double numerator, double s) { return std::abs(s) > kGainGuard ? numerator / s : 0.0; }

}  // namespace

KalmanTrack kalman_filter_1d(std::span<const double> observations, double f, double q, double h, double r,
                             double x0, double p0) {
  KalmanTrack out;
  out.states.reserve(observations.size());
  out.variances.reserve(observations.size());
  double x = x0, p = p0;
  for (double z : observations) {
    const double p_pred = p * f * f + q;
    const double ph = h * p_pred;
    const double s = h * ph + r;
    const double k = gain(ph, s);
    const double x_pred = f * x;
    x = x_pred + k * (z - h * x_pred);
    p = p_pred * (1.0 - k * h);
    out.states.push_back(x);
    out.variances.push_back(p);
  }
  return out;
}

KalmanTrack kalman_beta(std::span<const double> market_returns, std::span<const double> asset_returns, double q,
                        double r, double beta0, double p0) {
  const std::size_t n = std::min(market_returns.size(), asset_returns.size());
  KalmanTrack out;
  out.states.reserve(n);
  out.variances.reserve(n);
  double beta = beta0, p = p0;
  for (std::size_t t = 0; t < n; ++t) {
    const double x = market_returns[t], y = asset_returns[t];
    const double p_pred = p + q;
    const double s = x * (p_pred * x) + r;
    const double k = gain(p_pred * x, s);
    beta = beta + k * (y - beta * x);
    p = p_pred * (1.0 - x * k);
    out.states.push_back(beta);
    out.variances.push_back(p);
  }
  return out;
}

std::vector<double> kalman_volatility(std::span<const double> returns, double q, double r,
                                      std::optional<double> log_var0, double p0, double annualization) {
  std::vector<double> out;
  if (returns.empty()) return out;
  std::vector<double> y;
  y.reserve(returns.size());
  // The floor keeps a zero return finite: ln(1e-12), not -inf.
  for (double ret : returns) y.push_back(std::log(std::fmax(ret * ret, 1e-12)));
  double l = log_var0 ? *log_var0 : mean_of(std::span<const double>(y).first(std::min<std::size_t>(y.size(), 60)));
  double p = p0;
  out.reserve(y.size());
  for (double obs : y) {
    const double p_pred = p + q;
    const double k = gain(p_pred, r + p_pred);
    l = l + k * (obs - l);
    out.push_back(std::sqrt(std::exp(l) * annualization));
    p = p_pred * (1.0 - k);
  }
  return out;
}

std::optional<OlsFit> ols_fit(const std::vector<std::vector<double>>& design, std::span<const double> y) {
  const std::size_t n = design.size();
  if (n == 0) return std::nullopt;
  const std::size_t k = design[0].size();
  if (k >= n) return std::nullopt;
  Eigen::MatrixXd x(n, k);
  Eigen::VectorXd yv(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) x(i, j) = design[i][j];
    yv(i) = y[i];
  }
  const Eigen::MatrixXd xt = x.transpose();
  auto inv = exact_inverse(xt * x);
  if (!inv) return std::nullopt;
  const Eigen::VectorXd beta = (*inv * xt) * yv;
  const Eigen::VectorXd resid = yv - x * beta;
  double ssr = 0;
  for (Eigen::Index i = 0; i < resid.size(); ++i) ssr += resid(i) * resid(i);
  OlsFit fit;
  fit.residual_variance = ssr / double(n - k);
  fit.coefficients.assign(beta.data(), beta.data() + k);
  fit.standard_errors.reserve(k);
  for (std::size_t i = 0; i < k; ++i) fit.standard_errors.push_back(std::sqrt(fit.residual_variance * (*inv)(i, i)));
  return fit;
}

AdfResult adf_test(std::span<const double> series, std::uint64_t max_lag) {
  const std::uint64_t n = series.size(), p = max_lag;
  AdfResult out;
  out.used_lag = p;
  // p + 4 without overflow: a lag near 2^64 means "too few values".
  if (p > n || n - p < 4) {
    out.statistic = 0.0;
    out.n_obs = 0;
    out.crit_1pct = -3.43;
    out.crit_5pct = -2.86;
    out.crit_10pct = -2.57;
    out.p_value_approx = 1.0;
    return out;
  }
  std::vector<double> d(n - 1);
  for (std::uint64_t i = 0; i + 1 < n; ++i) d[i] = series[i + 1] - series[i];
  std::vector<std::vector<double>> rows;
  std::vector<double> obs;
  rows.reserve(n - 1 - p);
  for (std::uint64_t t = p; t + 2 <= n; ++t) {
    std::vector<double> row;
    row.reserve(p + 2);
    row.push_back(1.0);
    row.push_back(series[t]);
    for (std::uint64_t j = 1; j <= p; ++j) row.push_back(d[t - j]);
    rows.push_back(std::move(row));
    obs.push_back(d[t]);
  }
  double tau = 0.0;
  std::uint64_t n_obs = 0;
  if (auto fit = ols_fit(rows, obs)) {
    const double se = fit->standard_errors[1];
    tau = std::abs(se) <= 1e-18 ? 0.0 : fit->coefficients[1] / se;
    n_obs = rows.size();
  }
  const double t = n_obs == 0 ? 1.0 : double(n_obs);
  const double c1 = -3.43035 - 6.5393 / t - 16.786 / (t * t);
  const double c5 = -2.86154 - 2.8903 / t - 4.234 / (t * t);
  const double c10 = -2.56677 - 1.5384 / t - 2.809 / (t * t);
  double pv;
  if (tau <= c1) pv = 0.01;
  else if (tau <= c5) pv = 0.01 + 0.04 * (tau - c1) / (c5 - c1);
  else if (tau <= c10) pv = 0.05 + 0.05 * (tau - c5) / (c10 - c5);
  else pv = std::clamp(0.1 + 0.8 * (tau - c10) / (0.0 - c10), 0.1, 0.999);
  out.statistic = tau;
  out.n_obs = n_obs;
  out.crit_1pct = c1;
  out.crit_5pct = c5;
  out.crit_10pct = c10;
  out.p_value_approx = pv;
  out.stationary_1pct = tau < c1;
  out.stationary_5pct = tau < c5;
  out.stationary_10pct = tau < c10;
  return out;
}

OuParams ou_calibrate(std::span<const double> spread, double dt) {
  const std::size_t n = spread.size();
  if (n <= 2) return OuParams{0.0, mean_of(spread), 0.0, kInf, 0.0};
  std::vector<std::vector<double>> rows;
  rows.reserve(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) rows.push_back({1.0, spread[i]});
  auto fit = ols_fit(rows, spread.subspan(1));
  double a = 0, b = 0, v = 0, raw = 1.0;
  if (fit) {
    a = fit->coefficients[0];
    b = std::clamp(fit->coefficients[1], -0.999999, 0.999999);
    v = fit->residual_variance;
    raw = b > 0 ? -std::log(b) : 1.0;
  }
  OuParams out;
  out.theta = raw / dt;
  out.mu = std::abs(1.0 - b) > 1e-9 ? a / (1.0 - b) : mean_of(spread.subspan(1));
  const double denom = 1.0 - std::exp(-2.0 * out.theta * dt);
  out.sigma = denom > 1e-12 ? std::sqrt(2.0 * v * out.theta / denom) : std::sqrt(v);
  if (out.theta > 1e-12) {
    out.half_life = std::log(2.0) / out.theta;
    out.sigma_eq = out.sigma / std::sqrt(2.0 * out.theta);
  } else {
    out.half_life = kInf;
    out.sigma_eq = out.sigma;
  }
  return out;
}

double expected_reversion_time(double a, double theta) {
  constexpr int kPoints = 50;
  const double l = a / kPoints, m = 1.0 / (l * l), rhs_value = -1.0 / theta;
  double sub[kPoints], diag[kPoints], sup[kPoints], rhs[kPoints];
  for (int i = 1; i < kPoints; ++i) {  // rows 1 .. 49
    const double drift = (i * l) / (2.0 * l);
    sub[i - 1] = i == 1 ? 0.0 : m + drift;
    diag[i - 1] = -2.0 * m;
    sup[i - 1] = m - drift;
    rhs[i - 1] = rhs_value;
  }
  // Row 50 reflects: T_51 = T_49.
  sub[kPoints - 1] = 2.0 * m;
  diag[kPoints - 1] = -2.0 * m;
  sup[kPoints - 1] = 0.0;
  rhs[kPoints - 1] = rhs_value;
  for (int i = 1; i < kPoints; ++i) {
    const double factor = sub[i] / diag[i - 1];
    diag[i] -= factor * sup[i - 1];
    rhs[i] -= factor * rhs[i - 1];
  }
  return rhs[kPoints - 1] / diag[kPoints - 1];
}

OuThresholds ou_optimal_thresholds(const OuParams& ou, double cost) {
  double best = -kInf, z = 1.0;
  if (ou.sigma_eq > 1e-12 && ou.theta > 1e-12) {
    for (int k = 1; k <= 60; ++k) {
      const double a = 0.05 * k;
      const double profit = ou.sigma_eq * a - cost;
      if (profit <= 0) continue;
      const double t = expected_reversion_time(a, ou.theta);
      if (!(std::isfinite(t) && t > 0)) continue;
      const double rate = profit / t;
      if (rate > best) {
        best = rate;
        z = a;
      }
    }
  }
  return OuThresholds{ou.mu - ou.sigma_eq * z, ou.mu + ou.sigma_eq * z, ou.mu, z, std::isfinite(best) ? best : 0.0};
}

ov::Result<std::vector<std::vector<double>>> markov_transition_matrix(std::span<const std::uint64_t> states,
                                                                      std::uint64_t n_states) {
  if (n_states > kMaxStates) return over_limit("FinanceMarkovTransitionMatrix", "n_states", n_states, kMaxStates);
  std::vector<std::vector<double>> counts(n_states, std::vector<double>(n_states, 1.0));
  for (std::size_t t = 0; t + 1 < states.size(); ++t) {
    const std::uint64_t from = states[t], to = states[t + 1];
    if (from < n_states && to < n_states) counts[from][to] += 1.0;
  }
  for (auto& row : counts) {
    double sum = 0;
    for (double c : row) sum += c;
    for (double& c : row) c /= sum;
  }
  return counts;
}

}  // namespace ov::compute::finance
