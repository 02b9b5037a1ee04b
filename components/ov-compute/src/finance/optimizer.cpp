#include "ov/compute/finance/optimizer.hpp"

#include <cmath>
#include <string>

#include "common.hpp"
#include "linalg.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute::finance {

namespace {

using Rows = std::vector<std::vector<double>>;

PortfolioWeights empty_result(const char* method) { return PortfolioWeights{{}, 0.0, 0.0, 0.0, method}; }

// The first n rows of `m` must hold n entries each.
ov::Status check_square(std::string_view op, std::string_view field, const Rows& m, std::size_t n,
                        std::string_view driver) {
  if (m.size() < n) return short_list(op, field, m.size(), driver, n);
  for (std::size_t i = 0; i < n; ++i)
    if (m[i].size() < n) return short_list(op, std::string(field) + " row " + std::to_string(i), m[i].size(), driver, n);
  return {};
}

double portfolio_return(std::span<const double> w, std::span<const double> mu) {
  double r = 0;
  for (std::size_t i = 0; i < w.size(); ++i) r += w[i] * mu[i];
  return r;
}

double portfolio_variance(std::span<const double> w, const Rows& cov) {
  double v = 0;
  for (std::size_t j = 0; j < w.size(); ++j)
    for (std::size_t k = 0; k < w.size(); ++k) v += w[j] * w[k] * cov[j][k];
  return v;
}

// Leaves NaN unchanged, as the projection expects.
double clamp_keep_nan(double x, double lo, double hi) { return x < lo ? lo : x > hi ? hi : x; }

void project_to_bounded_budget(std::vector<double>& w, double lo, double hi) {
  const double n = double(w.size());
  for (int round = 0; round < 100; ++round) {
    double sum = 0;
    for (double x : w) sum += x;
    const double c = (sum - 1.0) / n;
    for (double& x : w) x = clamp_keep_nan(x - c, lo, hi);
  }
  double t = 0;
  for (double x : w) t += x;
  if (t > 0)
    for (double& x : w) x /= t;
}

void project_to_simplex(std::vector<double>& w, std::vector<double>& scratch) {
  scratch = w;
  sort_f64_descending(scratch);
  const std::size_t n = scratch.size();
  double prefix = 0, rho_prefix = 0;
  std::size_t rho = 0;
  for (std::size_t j = 1; j <= n; ++j) {
    prefix += scratch[j - 1];
    if (scratch[j - 1] > (prefix - 1.0) / double(j)) {
      rho = j;
      rho_prefix = prefix;
    }
  }
  // Finite weights always qualify at j = 1; NaN ones may not, and then the
  // first entry stands in.
  if (rho == 0) {
    rho = 1;
    rho_prefix = scratch[0];
  }
  const double theta = (rho_prefix - 1.0) / double(rho);
  for (double& x : w) x = std::fmax(x - theta, 0.0);
}

PortfolioWeights finish(std::vector<double> w, std::span<const double> mu, const Rows& cov, double sharpe_rf,
                        bool with_sharpe, bool with_return, const char* method) {
  const double v = portfolio_variance(w, cov);
  PortfolioWeights out;
  out.expected_return = with_return ? portfolio_return(w, mu) : 0.0;
  out.expected_volatility = std::sqrt(v);
  out.sharpe_ratio = with_sharpe && v > 0 ? (out.expected_return - sharpe_rf) / std::sqrt(v) : 0.0;
  out.weights = std::move(w);
  out.method = method;
  return out;
}

ov::Result<PortfolioWeights> mvo(std::string_view op, std::span<const double> mu, const Rows& cov, double rf,
                                 std::optional<double> min_weight, std::optional<double> max_weight) {
  const std::size_t n = mu.size();
  if (n == 0) return empty_result("mvo");
  OV_TRY(check_square(op, "cov_matrix", cov, n, "expected_returns"));
  const double lo = min_weight.value_or(0.0), hi = max_weight.value_or(1.0);
  if (!(lo <= hi))
    return ov::Error(std::string(op) + ": min_weight " + num_text(lo) + " and max_weight " + num_text(hi) +
                     " do not form a range");
  std::vector<double> w(n, 1.0 / double(n)), g(n);
  for (int step = 0; step < 500; ++step) {
    const double r = portfolio_return(w, mu);
    const double s = std::fmax(std::sqrt(portfolio_variance(w, cov)), 1e-12);
    for (std::size_t k = 0; k < n; ++k) {
      double m = 0;
      for (std::size_t l = 0; l < n; ++l) m += 2.0 * w[l] * cov[k][l];
      g[k] = -(mu[k] * s - m * (r - rf) / (2.0 * s)) / (s * s);
    }
    for (std::size_t k = 0; k < n; ++k) w[k] -= 0.01 * g[k];
    project_to_bounded_budget(w, lo, hi);
  }
  return finish(std::move(w), mu, cov, rf, true, true, "mvo_gradient_descent");
}

}  // namespace

ov::Result<PortfolioWeights> optimize_portfolio_mvo(std::span<const double> expected_returns, const Rows& cov_matrix,
                                                    double risk_free_rate, std::optional<double> min_weight,
                                                    std::optional<double> max_weight) {
  return mvo("FinanceOptimizePortfolio", expected_returns, cov_matrix, risk_free_rate, min_weight, max_weight);
}

ov::Result<PortfolioWeights> risk_parity_weights(const Rows& cov) {
  const std::size_t n = cov.size();
  if (n == 0) return empty_result("risk_parity");
  OV_TRY(check_square("FinanceRiskParity", "cov_matrix", cov, n, "cov_matrix"));
  std::vector<double> w(n), c(n);
  auto normalise = [&] {
    double sum = 0;
    for (double x : w) sum += x;
    for (double& x : w) x /= sum;
  };
  for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 / std::fmax(std::sqrt(cov[i][i]), 1e-12);
  normalise();
  for (int step = 0; step < 1000; ++step) {
    const double sigma = std::fmax(std::sqrt(portfolio_variance(w, cov)), 1e-12);
    const double target = sigma / double(n);
    for (std::size_t i = 0; i < n; ++i) {
      double m = 0;
      for (std::size_t k = 0; k < n; ++k) m += w[k] * cov[i][k];
      c[i] = m * w[i] / sigma - target;
    }
    for (std::size_t i = 0; i < n; ++i) w[i] = std::fmax(w[i] - 0.001 * c[i], 1e-8);
    normalise();
  }
  return finish(std::move(w), {}, cov, 0.0, false, false, "risk_parity");
}

ov::Result<PortfolioWeights> black_litterman_weights(std::span<const double> market_weights, const Rows& cov,
                                                     std::span<const double> views, const Rows& pick, double tau,
                                                     double risk_aversion) {
  constexpr std::string_view kOp = "FinanceBlackLitterman";
  const std::size_t n = market_weights.size();
  if (n == 0) return empty_result("black_litterman");
  OV_TRY(check_square(kOp, "cov_matrix", cov, n, "market_weights"));
  Eigen::MatrixXd sigma(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) sigma(i, j) = cov[i][j];
  const Eigen::VectorXd wm = Eigen::Map<const Eigen::VectorXd>(market_weights.data(), Eigen::Index(n));
  const Eigen::VectorXd pi = risk_aversion * (sigma * wm);
  const Eigen::MatrixXd tau_sigma = tau * sigma;
  const Eigen::MatrixXd a = regularised_inverse(tau_sigma);
  Eigen::VectorXd mu_bl = pi;
  if (!views.empty() && !pick.empty()) {
    const std::size_t k = views.size();
    if (pick.size() < k) return short_list(kOp, "pick_matrix", pick.size(), "views", k);
    Eigen::MatrixXd p(k, n);
    for (std::size_t r = 0; r < k; ++r) {
      if (pick[r].size() < n)
        return short_list(kOp, "pick_matrix row " + std::to_string(r), pick[r].size(), "market_weights", n);
      for (std::size_t j = 0; j < n; ++j) p(r, j) = pick[r][j];
    }
    const Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(views.data(), Eigen::Index(k));
    const Eigen::MatrixXd spread = p * tau_sigma * p.transpose();
    Eigen::MatrixXd omega = Eigen::MatrixXd::Zero(k, k);
    for (std::size_t r = 0; r < k; ++r) omega(r, r) = std::fmax(std::abs(spread(r, r)), 1e-8);
    const Eigen::MatrixXd omega_inv = regularised_inverse(omega);
    const Eigen::MatrixXd nm = a + p.transpose() * omega_inv * p;
    mu_bl = regularised_inverse(nm) * (a * pi + p.transpose() * omega_inv * q);
  }
  const std::vector<double> mu(mu_bl.data(), mu_bl.data() + n);
  OV_ASSIGN_OR_RETURN(PortfolioWeights out, mvo(kOp, mu, cov, 0.0, std::nullopt, std::nullopt));
  out.method = "black_litterman";
  return out;
}

ov::Result<PortfolioWeights> efficient_frontier_weights(std::span<const double> mu, const Rows& cov,
                                                        double target_return) {
  const std::size_t n = mu.size();
  if (n == 0) return empty_result("efficient_frontier_target");
  OV_TRY(check_square("FinanceEfficientFrontier", "cov_matrix", cov, n, "expected_returns"));
  std::vector<double> w(n, 1.0 / double(n)), g(n), scratch;
  for (int step = 0; step < 500; ++step) {
    const double r = portfolio_return(w, mu);
    for (std::size_t j = 0; j < n; ++j) {
      double m = 0;
      for (std::size_t k = 0; k < n; ++k) m += 2.0 * w[k] * cov[j][k];
      g[j] = m + 200.0 * (r - target_return) * mu[j];
    }
    for (std::size_t j = 0; j < n; ++j) w[j] -= 0.005 * g[j];
    project_to_simplex(w, scratch);
  }
  return finish(std::move(w), mu, cov, 0.0, false, true, "efficient_frontier_target");
}

}  // namespace ov::compute::finance
