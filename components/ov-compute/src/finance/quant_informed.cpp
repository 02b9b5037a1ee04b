#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "ov/compute/finance/quant.hpp"

namespace ov::compute::finance {

namespace {
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }
}  // namespace

double vpin_pm(std::span<const double> buy_vol, std::span<const double> sell_vol, std::span<const double> p_mean) {
  const std::size_t m = std::min({buy_vol.size(), sell_vol.size(), p_mean.size()});
  if (m == 0) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double p = std::fmin(std::fmax(p_mean[i], 1e-9), 0.999999999);
    const double d = (buy_vol[i] + sell_vol[i]) * std::sqrt(p * (1.0 - p));
    if (d > 0) sum += std::abs(buy_vol[i] - sell_vol[i]) / d;
  }
  return sum / double(m);
}

double kyle_lambda_estimate(std::span<const double> price_changes, std::span<const double> signed_order_flow) {
  const std::size_t m = std::min(price_changes.size(), signed_order_flow.size());
  if (m == 0) return 0.0;
  const auto x = price_changes.first(m), y = signed_order_flow.first(m);
  const double mx = mean_of(x), my = mean_of(y);
  double sxy = 0, syy = 0;
  for (std::size_t i = 0; i < m; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    syy += (y[i] - my) * (y[i] - my);
  }
  return syy > 0 ? sxy / syy : 0.0;
}

SurveillanceRisk surveillance_risk(std::span<const double> buy_vol, std::span<const double> sell_vol,
                                   std::span<const double> p_mean, std::span<const double> signed_flow,
                                   std::span<const double> price_changes, double baseline_sigma) {
  SurveillanceRisk out{};
  out.kyle_lambda = kyle_lambda_estimate(price_changes, signed_flow);
  out.informed_share = vpin_pm(buy_vol, sell_vol, p_mean);
  double sigma = 0;
  if (baseline_sigma > 0) {
    sigma = baseline_sigma;
  } else if (!signed_flow.empty()) {
    const double m = mean_of(signed_flow);
    double v = 0;
    for (double f : signed_flow) v += (f - m) * (f - m);
    sigma = std::sqrt(v / double(signed_flow.size()));
  }
  if (sigma > 0 && !signed_flow.empty()) {
    double sum = 0, excess = 0;
    for (double f : signed_flow) {
      const double z = std::abs(f) / sigma;
      sum += z;
      excess += std::fmax(z - 1.0, 0.0);
    }
    out.detection_hazard = sum / double(signed_flow.size());
    out.cumulative_suspicion = excess;
  }
  double volume = 0, sells = 0;
  for (double v : buy_vol) volume += v;
  for (double v : sell_vol) sells += v;
  volume += sells;
  const double informed = out.informed_share * volume;
  out.stealth_ratio = informed > 0 ? std::fmax(volume - informed, 0.0) / informed : 0.0;
  out.legal_risk_score = logistic((out.informed_share + 1.0) * out.detection_hazard - 2.0);
  return out;
}

QuoteSet logit_quotes(double p_mid, double inventory, double sigma, double gamma, double kappa, double tau,
                      double boundary_m) {
  const double p = std::fmin(std::fmax(p_mid, 1e-6), 0.999999);
  QuoteSet out;
  out.withdraw = boundary_m > 0 && std::abs(inventory) > boundary_m * std::sqrt(p * (1.0 - p));
  const double x = std::log(p / (1.0 - p));
  const double delta = tau * gamma * sigma * sigma + (2.0 / gamma) * std::log(1.0 + gamma / kappa);
  const double r = x - tau * inventory * gamma * sigma * sigma;
  out.bid = logistic(r - delta);
  out.ask = logistic(r + delta);
  out.reservation = logistic(r);
  out.half_spread = delta;
  return out;
}

}  // namespace ov::compute::finance
