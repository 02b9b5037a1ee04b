#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common.hpp"
#include "nelder_mead.hpp"
#include "ov/compute/finance/quant.hpp"

namespace ov::compute::finance {

namespace {
constexpr double kLn2 = 0.6931471805599453;
}  // namespace

double hawkes_neg_log_likelihood(double mu, double alpha, double beta, std::span<const double> times,
                                 double t_horizon) {
  if (mu <= 0 || alpha < 0 || beta <= 0 || alpha / beta >= 1) return 1e10;
  const std::size_t n = times.size();
  if (n == 0) return mu * t_horizon;
  std::vector<double> r(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) r[i] = std::exp(-beta * (times[i] - times[i - 1])) * (1.0 + r[i - 1]);
  double l1 = 0, tail = 0;
  for (std::size_t i = 0; i < n; ++i) l1 += std::log(mu + alpha * r[i]);
  for (std::size_t i = 0; i < n; ++i) tail += 1.0 - std::exp(-beta * (t_horizon - times[i]));
  const double c = mu * t_horizon + (alpha / beta) * tail;
  return c - l1;
}

ov::Result<HawkesFit> hawkes_mle(std::span<const double> times, double t_horizon, std::uint64_t max_iter) {
  constexpr std::string_view kOp = "FinanceHawkesMle";
  if (max_iter > kMaxFitIterations) return over_limit(kOp, "max_iter", max_iter, kMaxFitIterations);
  // The simplex orders objective values, which non-finite times make NaN.
  if (!std::isfinite(t_horizon)) return ov::Error(std::string(kOp) + ": t_horizon is not a finite number");
  for (std::size_t i = 0; i < times.size(); ++i)
    if (!std::isfinite(times[i]))
      return ov::Error(std::string(kOp) + ": times[" + std::to_string(i) + "] is not a finite number");
  const std::size_t n = times.size();
  if (n < 2) return HawkesFit{0.0, 0.0, 1.0, 0.0, std::numeric_limits<double>::infinity(), 0.0, false};

  const std::vector<double> t(times.begin(), times.end());
  const double mu0 = double(n) / std::fmax(t_horizon, 1e-9) * 0.5;
  const double mu1 = std::abs(mu0) > 1e-9 ? 1.05 * mu0 : 0.00025;
  const std::array<Point3, 4> start = {Point3{mu0, 1.0, 2.0}, Point3{mu1, 1.0, 2.0}, Point3{mu0, 1.05, 2.0},
                                       Point3{mu0, 1.0, 2.1}};
  auto objective = [&](const Point3& p) { return hawkes_neg_log_likelihood(p[0], p[1], p[2], t, t_horizon); };
  const SimplexResult fit = nelder_mead_3(objective, start, 1e-8, std::max<std::uint64_t>(max_iter, 50));
  HawkesFit out;
  out.mu = std::fmax(fit.best[0], 1e-9);
  out.alpha = std::fmax(fit.best[1], 0.0);
  out.beta = std::fmax(fit.best[2], 1e-6);
  out.branching_ratio = out.alpha / out.beta;
  out.half_life_seconds = kLn2 / out.beta;
  out.log_likelihood = -fit.best_value;
  out.converged = fit.converged;
  return out;
}

ov::Result<double> hardiman_bouchaud(std::span<const double> times, double t_horizon, std::uint64_t n_windows) {
  if (n_windows > kMaxWindows) return over_limit("FinanceHardimanBouchaud", "n_windows", n_windows, kMaxWindows);
  if (times.empty() || n_windows == 0) return 0.0;
  const double width = t_horizon / double(n_windows);
  std::vector<double> counts(n_windows, 0.0);
  for (double x : times) counts[std::min<std::uint64_t>(saturating_index(x / width), n_windows - 1)] += 1.0;
  double sum = 0;
  for (double c : counts) sum += c;
  const double m = sum / double(n_windows);
  double v = 0;
  for (double c : counts) v += (c - m) * (c - m);
  v /= double(n_windows);
  return v > m && m > 0 ? 1.0 - std::sqrt(m / v) : 0.0;
}

}  // namespace ov::compute::finance
