#include "ov/types/distribution.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ov::types {

namespace {

template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;

double weight_sum(const CategoricalDist& c) {
  double w = 0;
  for (const auto& [label, weight] : c.categories) w += weight;
  return w;
}

double categorical_mean(const CategoricalDist& c) {
  double w = weight_sum(c);
  if (c.categories.empty() || w <= 0) return 0;
  double m = 0;
  for (std::size_t k = 0; k < c.categories.size(); ++k) m += c.categories[k].second / w * double(k);
  return m;
}

double empirical_mean(const EmpiricalDist& e) {
  if (e.samples.empty()) return 0;
  double s = 0;
  for (double x : e.samples) s += x;
  return s / double(e.samples.size());
}

// Inverse standard normal distribution function (Acklam), no refinement.
double inverse_normal(double p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                             -2.759285104469687e+02, 1.383577518672690e+02,
                             -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                             -1.556989798598866e+02, 6.680131188771972e+01,
                             -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                             -2.400758277161838e+00, -2.549732539343734e+00,
                             4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                             2.445134137142996e+00, 3.754408661907416e+00};
  const double lo = 0.02425, hi = 1 - 0.02425;
  if (p < lo) {
    double q = std::sqrt(-2 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  if (p <= hi) {
    double q = p - 0.5;
    double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  double q = std::sqrt(-2 * std::log(1 - p));
  return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
}

}  // namespace

double mean(const BeliefDistribution& d) {
  return std::visit(
      Overload{[](const NormalDist& n) { return n.mu; },
               [](const BetaDist& b) {
                 double s = b.alpha + b.beta;
                 return s > 0 ? b.alpha / s : 0.0;
               },
               [](const CategoricalDist& c) { return categorical_mean(c); },
               [](const EmpiricalDist& e) { return empirical_mean(e); }},
      d.dist);
}

double variance(const BeliefDistribution& d) {
  return std::visit(
      Overload{[](const NormalDist& n) { return n.sigma * n.sigma; },
               [](const BetaDist& b) {
                 double s = b.alpha + b.beta;
                 return s > 0 ? b.alpha * b.beta / (s * s * (s + 1)) : 0.0;
               },
               [](const CategoricalDist& c) {
                 double w = weight_sum(c);
                 if (c.categories.empty() || w <= 0) return 0.0;
                 double m = categorical_mean(c), v = 0;
                 for (std::size_t k = 0; k < c.categories.size(); ++k) {
                   double dk = double(k) - m;
                   v += c.categories[k].second / w * dk * dk;
                 }
                 return v;
               },
               [](const EmpiricalDist& e) {
                 if (e.samples.empty()) return 0.0;
                 double m = empirical_mean(e), v = 0;
                 for (double x : e.samples) v += (x - m) * (x - m);
                 return v / double(e.samples.size());
               }},
      d.dist);
}

double quantile(const BeliefDistribution& d, double p) {
  p = std::max(p, 1e-12);
  p = std::min(p, 0.999999999999);
  return std::visit(
      Overload{
          [&](const NormalDist& n) { return n.mu + n.sigma * inverse_normal(p); },
          [&](const BetaDist& b) {
            if (b.alpha <= 0 || b.beta <= 0) return 0.0;
            double lo = 0, hi = 1;
            for (int step = 0; step < 100 && hi - lo >= 1e-12; ++step) {
              double mid = (lo + hi) / 2;
              double c = regularized_incomplete_beta(b.alpha, b.beta, mid);
              if (p > c) lo = mid; else hi = mid;
            }
            return (lo + hi) / 2;
          },
          [&](const CategoricalDist& c) {
            double w = weight_sum(c);
            if (c.categories.empty() || w <= 0) return 0.0;
            double target = p * w, run = 0;
            for (std::size_t k = 0; k < c.categories.size(); ++k) {
              run += c.categories[k].second;
              if (run >= target) return double(k);
            }
            return double(c.categories.size() - 1);
          },
          [&](const EmpiricalDist& e) {
            std::size_t n = e.samples.size();
            if (n == 0) return 0.0;
            if (n == 1) return e.samples[0];
            std::vector<double> s = e.samples;
            // NaN samples sort last so that the ordering stays strict-weak.
            std::stable_sort(s.begin(), s.end(), [](double x, double y) {
              if (std::isnan(x)) return false;
              if (std::isnan(y)) return true;
              return x < y;
            });
            double pos = p * double(n - 1);
            std::size_t i = pos > 0 ? std::size_t(std::floor(pos)) : 0;
            if (i > n - 1) i = n - 1;
            std::size_t j = std::min(i + 1, n - 1);
            return s[i] + (s[j] - s[i]) * (pos - double(i));
          }},
      d.dist);
}

std::pair<double, double> credible_interval(const BeliefDistribution& d, double level) {
  level = std::max(level, 1e-9);
  level = std::min(level, 0.999999999);
  double lower = quantile(d, (1 - level) * 0.5);
  double upper = quantile(d, (1 + level) * 0.5);
  return {lower, upper};
}

double ln_gamma(double x) {
  if (x < 0.5) return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - ln_gamma(1 - x);
  static const double g[] = {0.9999999999998099,    676.5203681218851,     -1259.1392167224028,
                             771.3234287776531,     -176.6150291621406,    12.507343278686905,
                             -0.13857109526572012,  9.984369578019572e-6,  1.5056327351493116e-7};
  double z = x - 1;
  double a = g[0];
  for (int i = 1; i < 9; ++i) a += g[i] / (z + double(i));
  double t = z + 7.5;
  return 0.9189385332046727 + (z + 0.5) * std::log(t) - t + std::log(a);
}

double beta_continued_fraction(double a, double b, double x) {
  const double fpmin = 1e-300;
  double c = 1, d = 1 - (a + b) * x / (a + 1);
  if (std::fabs(d) < fpmin) d = fpmin;
  d = 1 / d;
  double h = d;
  for (int m = 1; m <= 200; ++m) {
    double dm = double(m);
    double aa = dm * (b - dm) * x / ((a - 1 + 2 * dm) * (a + 2 * dm));
    d = 1 + aa * d;
    c = 1 + aa / c;
    if (std::fabs(d) < fpmin) d = fpmin;
    if (std::fabs(c) < fpmin) c = fpmin;
    d = 1 / d;
    h *= d * c;
    aa = -(a + dm) * (a + b + dm) * x / ((a + 2 * dm) * (a + 1 + 2 * dm));
    d = 1 + aa * d;
    c = 1 + aa / c;
    if (std::fabs(d) < fpmin) d = fpmin;
    if (std::fabs(c) < fpmin) c = fpmin;
    d = 1 / d;
    double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < 3e-14) break;
  }
  return h;
}

double regularized_incomplete_beta(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  double front = std::exp(a * std::log(x) + b * std::log(1 - x) -
                          (ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b)));
  if (x < (a + 1) / (a + b + 2)) return front * beta_continued_fraction(a, b, x) / a;
  return 1 - front * beta_continued_fraction(b, a, 1 - x) / b;
}

}  // namespace ov::types
