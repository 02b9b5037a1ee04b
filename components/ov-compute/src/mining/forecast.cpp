#include "ov/compute/mining/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ov/compute/numeric.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double mean_of(const double* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  return s / static_cast<double>(n);
}

// Population standard deviation (squared deviations over their count).
double population_sd(const double* v, std::size_t n) {
  const double m = mean_of(v, n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += (v[i] - m) * (v[i] - m);
  return std::sqrt(s / static_cast<double>(n));
}

void attach_intervals(ForecastResult& r, double sigma, double confidence) {
  const double z = interval_z(confidence);
  for (std::size_t h = 0; h < r.forecast.size(); ++h) {
    const double half = sigma * z * std::sqrt(static_cast<double>(h + 1));
    r.lower.push_back(r.forecast[h] - half);
    r.upper.push_back(r.forecast[h] + half);
  }
}

std::vector<double> differences(const std::vector<double>& w) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < w.size(); ++i) out.push_back(w[i + 1] - w[i]);
  return out;
}

}  // namespace

double interval_z(double confidence) {
  if (!(confidence >= 0.0 && confidence < 1.0)) return 1.959963984540054;
  return normal_quantile(0.5 * confidence + 0.5);
}

ForecastResult holt_winters_forecast(const std::vector<double>& values, std::uint64_t period, double alpha,
                                     double beta, double gamma, std::uint64_t horizon, double confidence) {
  ForecastResult out;
  const std::size_t n = values.size();
  if (n == 0 || horizon == 0) return out;
  double a0 = values[0], b0 = 0.0;
  if (n >= 2) {
    double tsum = 0.0;
    for (std::size_t t = 0; t < n; ++t) tsum += static_cast<double>(t);
    const double tbar = tsum / static_cast<double>(n), ybar = mean_of(values.data(), n);
    double stt = 0.0, sty = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      const double dt = static_cast<double>(t) - tbar;
      stt += dt * dt;
      sty += dt * (values[t] - ybar);
    }
    b0 = stt > 0.0 ? sty / stt : 0.0;
    a0 = ybar - tbar * b0;
  }
  const std::size_t m = static_cast<std::size_t>(period);
  const bool seasonal = m >= 2 && n >= 2 * m;
  std::vector<double> season(seasonal ? m : 0, 0.0);
  if (seasonal) {
    for (std::size_t k = 0; k < m; ++k) {
      double s = 0.0;
      std::size_t count = 0;
      for (std::size_t t = k; t < n; t += m) {
        s += values[t] - (a0 + b0 * static_cast<double>(t));
        ++count;
      }
      season[k] = s / static_cast<double>(count);
    }
    const double centre = mean_of(season.data(), m);
    for (double& s : season) s -= centre;
  }
  const std::size_t t0 = seasonal ? m : 1;
  double level = a0 + static_cast<double>(t0 - 1) * b0, trend = b0;
  std::vector<double> residuals;
  for (std::size_t t = t0; t < n; ++t) {
    const double s = seasonal ? season[t % m] : 0.0;
    residuals.push_back(values[t] - (level + trend + s));
    const double next = alpha * (values[t] - s) + (1.0 - alpha) * (level + trend);
    if (seasonal) season[t % m] = gamma * (values[t] - next) + (1.0 - gamma) * s;
    trend = beta * (next - level) + (1.0 - beta) * trend;
    level = next;
  }
  for (std::uint64_t h = 1; h <= horizon; ++h) {
    double f = level + static_cast<double>(h) * trend;
    if (seasonal) f += season[(n + h - 1) % m];
    out.forecast.push_back(f);
  }
  const double sigma = residuals.size() > 1 ? population_sd(residuals.data(), residuals.size()) : 0.0;
  attach_intervals(out, sigma, confidence);
  return out;
}

std::vector<double> centered_moving_average(const std::vector<double>& values, std::uint64_t window) {
  const std::size_t n = values.size();
  if (window < 2) return values;
  std::vector<double> out(n, kNaN);
  const std::size_t a = static_cast<std::size_t>(window / 2);
  if (n < 2 * a + 1) return out;
  const std::size_t w = static_cast<std::size_t>(window);
  for (std::size_t t = a; t + a < n; ++t) {
    if (w % 2 == 1) out[t] = mean_of(&values[t - a], w);
    else out[t] = 0.5 * (mean_of(&values[t - a], w) + mean_of(&values[t - a + 1], w));
  }
  return out;
}

Decomposition classical_decompose(const std::vector<double>& values, std::uint64_t period) {
  const std::size_t n = values.size(), m = static_cast<std::size_t>(period);
  Decomposition out;
  out.trend = centered_moving_average(values, period);
  out.seasonal.assign(n, 0.0);
  if (m >= 2 && n >= 2 * m) {
    std::vector<double> season(m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
      double s = 0.0;
      std::size_t count = 0;
      for (std::size_t t = k; t < n; t += m)
        if (std::isfinite(out.trend[t])) {
          s += values[t] - out.trend[t];
          ++count;
        }
      season[k] = count ? s / static_cast<double>(count) : 0.0;
    }
    const double centre = mean_of(season.data(), m);
    for (double& s : season) s -= centre;
    for (std::size_t t = 0; t < n; ++t) out.seasonal[t] = season[t % m];
  }
  out.residual.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double trend = std::isfinite(out.trend[t]) ? out.trend[t] : values[t] - out.seasonal[t];
    out.residual[t] = values[t] - trend - out.seasonal[t];
  }
  std::size_t first = n, last = n;
  for (std::size_t t = 0; t < n; ++t)
    if (std::isfinite(out.trend[t])) {
      if (first == n) first = t;
      last = t;
    }
  if (first != n) {
    for (std::size_t t = 0; t < first; ++t) out.trend[t] = out.trend[first];
    for (std::size_t t = last + 1; t < n; ++t) out.trend[t] = out.trend[last];
  }
  return out;
}

ForecastResult stl_forecast(const std::vector<double>& values, std::uint64_t period, std::uint64_t horizon,
                            double confidence) {
  ForecastResult out;
  const std::size_t n = values.size(), m = static_cast<std::size_t>(period);
  if (n == 0 || horizon == 0) return out;
  auto parts = classical_decompose(values, period);
  const auto average = centered_moving_average(values, std::max<std::uint64_t>(period, 1));
  std::vector<std::size_t> finite;
  for (std::size_t t = 0; t < n; ++t)
    if (std::isfinite(average[t])) finite.push_back(t);
  double level = values[n - 1], slope = 0.0;
  if (finite.size() == 1) {
    level = average[finite[0]];
  } else if (finite.size() >= 2) {
    const std::size_t i = finite[finite.size() - 2], j = finite.back();
    slope = (average[j] - average[i]) / static_cast<double>(j - i);
    level = average[j] + static_cast<double>(n - 1 - j) * slope;
  }
  const bool seasonal = m >= 2 && n >= 2 * m;
  for (std::uint64_t h = 1; h <= horizon; ++h) {
    double f = level + static_cast<double>(h) * slope;
    if (seasonal) f += parts.seasonal[(n + h - 1) % m];
    out.forecast.push_back(f);
  }
  const double sigma = n >= 2 ? population_sd(parts.residual.data(), n) : 0.0;
  attach_intervals(out, sigma, confidence);
  out.trend = std::move(parts.trend);
  out.seasonal = std::move(parts.seasonal);
  out.residual = std::move(parts.residual);
  return out;
}

std::vector<double> solve_normal_equations(const std::vector<std::vector<double>>& rows,
                                           const std::vector<double>& targets) {
  if (rows.empty()) return {};
  const std::size_t k = rows.front().size();
  if (k == 0) return {};
  const std::size_t used = std::min(rows.size(), targets.size());
  std::vector<std::vector<double>> a(k, std::vector<double>(k, 0.0));
  std::vector<double> b(k, 0.0);
  const auto at = [&](std::size_t r, std::size_t c) { return c < rows[r].size() ? rows[r][c] : 0.0; };
  for (std::size_t r = 0; r < used; ++r)
    for (std::size_t i = 0; i < k; ++i) {
      b[i] += at(r, i) * targets[r];
      for (std::size_t j = 0; j < k; ++j) a[i][j] += at(r, i) * at(r, j);
    }
  for (std::size_t i = 0; i < k; ++i) a[i][i] += 1e-8;
  for (std::size_t j = 0; j < k; ++j) {
    std::size_t pivot = j;
    for (std::size_t i = j + 1; i < k; ++i)
      if (std::fabs(a[i][j]) > std::fabs(a[pivot][j])) pivot = i;
    std::swap(a[j], a[pivot]);
    std::swap(b[j], b[pivot]);
    if (std::fabs(a[j][j]) < 1e-12) continue;
    for (std::size_t i = 0; i < k; ++i) {
      if (i == j) continue;
      const double f = a[i][j] / a[j][j];
      if (f == 0.0) continue;
      for (std::size_t l = j; l < k; ++l) a[i][l] -= f * a[j][l];
      b[i] -= f * b[j];
    }
  }
  std::vector<double> x(k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    if (std::fabs(a[i][i]) > 1e-12) x[i] = b[i] / a[i][i];
  return x;
}

ArFit fit_ar_least_squares(const std::vector<double>& x, std::uint64_t k) {
  ArFit out;
  if (k > 0 && k < x.size()) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t t = static_cast<std::size_t>(k); t < x.size(); ++t) {
      std::vector<double> row{1.0};
      for (std::size_t lag = 1; lag <= k; ++lag) row.push_back(x[t - lag]);
      rows.push_back(std::move(row));
      targets.push_back(x[t]);
    }
    auto beta = solve_normal_equations(rows, targets);
    out.intercept = beta[0];
    out.coefficients.assign(beta.begin() + 1, beta.end());
    return out;
  }
  out.intercept = x.empty() ? 0.0 : mean_of(x.data(), x.size());
  out.coefficients.assign(static_cast<std::size_t>(std::min<std::uint64_t>(k, x.size() + 1)), 0.0);
  return out;
}

ForecastResult arima_forecast(const std::vector<double>& values, std::uint64_t p, std::uint64_t d, std::uint64_t q,
                              std::uint64_t horizon, double confidence) {
  ForecastResult out;
  const std::size_t n = values.size();
  if (n == 0 || horizon == 0) return out;
  std::vector<std::vector<double>> levels{values};
  for (std::uint64_t i = 0; i < d && levels.back().size() >= 2; ++i) levels.push_back(differences(levels.back()));
  std::vector<double> w = levels.back();
  const std::size_t m = w.size();
  if (m <= std::max<std::uint64_t>(p, 1)) {
    out.forecast.assign(static_cast<std::size_t>(horizon), values.back());
    attach_intervals(out, 0.0, confidence);
    return out;
  }
  // The lags of an order fit below m here, so orders are small numbers.
  const std::size_t P = static_cast<std::size_t>(p);
  double mu = 0.0;
  std::vector<double> phi(P, 0.0), theta;
  std::vector<double> e(m, 0.0);
  const auto autoregression = [&] {
    const auto fit = fit_ar_least_squares(w, p);
    mu = fit.intercept;
    phi = fit.coefficients;
    for (std::size_t t = P; t < m; ++t) {
      double f = mu;
      for (std::size_t k = 1; k <= P; ++k) f += phi[k - 1] * w[t - k];
      e[t] = w[t] - f;
    }
  };
  if (q == 0) {
    autoregression();
  } else {
    const std::size_t g = static_cast<std::size_t>(
        std::max<std::uint64_t>(std::min<std::uint64_t>(p + q + 5, m - 1), 1));
    const auto longer = fit_ar_least_squares(w, g);
    std::vector<double> r(m, 0.0);
    for (std::size_t t = g; t < m; ++t) {
      double f = longer.intercept;
      for (std::size_t k = 1; k <= g; ++k) f += longer.coefficients[k - 1] * w[t - k];
      r[t] = w[t] - f;
    }
    const std::uint64_t s = std::max<std::uint64_t>({p, g + q, 1});
    if (s < m) {
      const std::size_t Q = static_cast<std::size_t>(q);
      std::vector<std::vector<double>> rows;
      std::vector<double> targets;
      for (std::size_t t = static_cast<std::size_t>(s); t < m; ++t) {
        std::vector<double> row{1.0};
        for (std::size_t k = 1; k <= P; ++k) row.push_back(w[t - k]);
        for (std::size_t k = 1; k <= Q; ++k) row.push_back(r[t - k]);
        rows.push_back(std::move(row));
        targets.push_back(w[t]);
      }
      const auto beta = solve_normal_equations(rows, targets);
      mu = beta[0];
      phi.assign(beta.begin() + 1, beta.begin() + 1 + static_cast<std::ptrdiff_t>(P));
      theta.assign(beta.begin() + 1 + static_cast<std::ptrdiff_t>(P), beta.end());
      for (std::size_t t = 0; t < m; ++t) {
        double f = mu;
        for (std::size_t k = 1; k <= P && k <= t; ++k) f += phi[k - 1] * w[t - k];
        for (std::size_t k = 1; k <= Q && k <= t; ++k) f += theta[k - 1] * e[t - k];
        e[t] = w[t] - f;
      }
    } else {
      autoregression();
    }
  }
  // Forecast on the differenced scale; future innovations are zero.
  const std::size_t Q = theta.size();
  std::vector<double> f;
  for (std::uint64_t h = 1; h <= horizon; ++h) {
    const std::size_t t = w.size();
    double v = mu;
    for (std::size_t k = 1; k <= P && k <= t; ++k) v += phi[k - 1] * w[t - k];
    for (std::size_t k = 1; k <= Q && k <= t; ++k) v += theta[k - 1] * e[t - k];
    f.push_back(v);
    w.push_back(v);
    e.push_back(0.0);
  }
  for (std::size_t j = levels.size() - 1; j >= 1; --j) {
    double running = levels[j - 1].back();
    for (double& v : f) v = running += v;
  }
  out.forecast = std::move(f);
  const std::uint64_t s0 = std::max(p, q);
  const double sigma = s0 < m && m - s0 > 1 ? population_sd(&e[static_cast<std::size_t>(s0)], m - s0) : 0.0;
  attach_intervals(out, sigma, confidence);
  return out;
}

ForecastResult forecast_series(const std::vector<double>& values, const ForecastSpec& spec, std::uint64_t horizon,
                               double confidence) {
  if (values.empty() || horizon == 0) return {};
  if (const auto* a = std::get_if<ArimaSpec>(&spec)) return arima_forecast(values, a->p, a->d, a->q, horizon, confidence);
  if (const auto* h = std::get_if<HoltWintersSpec>(&spec))
    return holt_winters_forecast(values, h->period, h->alpha, h->beta, h->gamma, horizon, confidence);
  return stl_forecast(values, std::get<StlSpec>(spec).period, horizon, confidence);
}

}  // namespace ov::compute
