#include "ov/compute/finance/derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "nelder_mead.hpp"

namespace ov::compute::finance {

double sabr_implied_vol(double f, double k, double t, double alpha, double beta, double rho, double nu) {
  if (f <= 0 || k <= 0 || alpha <= 0) return 0.0;
  const double b = 1.0 - beta;
  const double p = std::pow(f * k, b / 2.0);
  const double l = std::log(f / k);
  const double z = (nu / alpha) * p * l;
  double q = 1.0;
  if (std::abs(z) >= 1e-12) {
    const double a = (std::sqrt(z * z + 1.0 - 2.0 * rho * z) + z - rho) / (1.0 - rho);
    if (a > 0) q = z / std::log(a);
  }
  const double b2 = b * b, l2 = l * l;
  const double d = p * (1.0 + b2 / 24.0 * l2 + b2 * b2 / 1920.0 * l2 * l2);
  const double c = 1.0 + t * (b2 / 24.0 * alpha * alpha / std::pow(f * k, b) + beta * rho * nu * alpha / (4.0 * p) +
                              (2.0 - 3.0 * rho * rho) / 24.0 * nu * nu);
  return alpha / d * q * c;
}

std::vector<double> sabr_smile(double f, std::span<const double> strikes, double t, double alpha, double beta,
                               double rho, double nu) {
  std::vector<double> out;
  out.reserve(strikes.size());
  for (double k : strikes) out.push_back(sabr_implied_vol(f, k, t, alpha, beta, rho, nu));
  return out;
}

ov::Result<SabrFit> sabr_calibrate(double f, double t, std::span<const double> strikes,
                                   std::span<const double> market_vols, double beta) {
  const std::size_t n = std::min(strikes.size(), market_vols.size());
  auto refuse = [](const std::string& field) {
    return ov::Error("FinanceSabrCalibrate: " + field + " is not a finite number");
  };
  if (!std::isfinite(f)) return refuse("f");
  if (!std::isfinite(t)) return refuse("t");
  if (!std::isfinite(beta)) return refuse("beta");
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(strikes[i])) return refuse("strikes[" + std::to_string(i) + "]");
    if (!std::isfinite(market_vols[i])) return refuse("market_vols[" + std::to_string(i) + "]");
  }
  if (n == 0) return SabrFit{0.0, beta, 0.0, 0.0, 0.0, false};

  std::size_t atm = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (std::abs(strikes[i] - f) < std::abs(strikes[atm] - f)) atm = i;
  const double alpha0 = std::pow(f, 1.0 - beta) * std::fmax(market_vols[atm], 1e-4);

  auto rmse = [&](const Point3& v) {
    const double alpha = v[0], rho = v[1], nu = v[2];
    if (alpha <= 0 || nu < 0 || std::abs(rho) >= 0.999) return 1'000'000.0;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double diff = sabr_implied_vol(f, strikes[i], t, alpha, beta, rho, nu) - market_vols[i];
      sum += diff * diff;
    }
    return std::sqrt(sum / double(n));
  };
  const double alpha1 = std::abs(alpha0) > 1e-9 ? 1.05 * alpha0 : 0.05;
  const std::array<Point3, 4> start = {
      Point3{alpha0, 0.0, 0.5}, Point3{alpha1, 0.0, 0.5}, Point3{alpha0, 0.05, 0.5}, Point3{alpha0, 0.0, 0.525}};
  const SimplexResult fit = nelder_mead_3(rmse, start, 1e-10, 400);
  return SabrFit{std::fmax(fit.best[0], 1e-9), beta,          std::clamp(fit.best[1], -0.999, 0.999),
                 std::fmax(fit.best[2], 0.0),  fit.best_value, fit.converged};
}

}  // namespace ov::compute::finance
