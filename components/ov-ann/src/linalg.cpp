#include "ov/ann/linalg.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>

#include "kernels.hpp"

namespace ov::ann {

AnnMetric metric_from_byte(std::uint8_t b) {
  if (b == 0) return AnnMetric::L2;
  if (b == 1) return AnnMetric::Cosine;
  return AnnMetric::InnerProduct;
}

float distance(AnnMetric metric, const float* a, const float* b, std::size_t d) {
  return detail::dist(metric, a, b, d);
}

float distance(AnnMetric metric, std::span<const float> a, std::span<const float> b) {
  const std::size_t d = a.size() < b.size() ? a.size() : b.size();
  return detail::dist(metric, a.data(), b.data(), d);
}

std::vector<float> identity_matrix(std::size_t n) {
  std::vector<float> m(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0f;
  return m;
}

std::vector<float> transpose(std::span<const float> a, std::size_t n) {
  std::vector<float> t(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) t[c * n + r] = a[r * n + c];
  return t;
}

std::vector<float> mat_vec(std::span<const float> a, std::span<const float> x, std::size_t n) {
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    const float* row = a.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) s += row[j] * x[j];
    y[i] = s;
  }
  return y;
}

std::vector<float> mat_mul(std::span<const float> a, std::span<const float> b, std::size_t n) {
  std::vector<float> c(n * n, 0.0f);
  if (n == 0) return c;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& rg) {
    for (std::size_t r = rg.begin(); r != rg.end(); ++r) {
      float* out = c.data() + r * n;
      for (std::size_t j = 0; j < n; ++j) {
        const float coef = a[r * n + j];
        // A zero coefficient must not pull an infinity or NaN of b into the row.
        if (coef == 0.0f) continue;
        const float* brow = b.data() + j * n;
        for (std::size_t k = 0; k < n; ++k) out[k] = out[k] + coef * brow[k];
      }
    }
  });
  return c;
}

SvdResult svd_jacobi(std::span<const float> a, std::size_t n) {
  SvdResult res;
  if (n == 0) return res;
  std::vector<double> w(n * n), v(n * n, 0.0);
  for (std::size_t i = 0; i < n * n; ++i) w[i] = static_cast<double>(a[i]);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;

  double ref = 0.0;
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        double alpha = 0.0, beta = 0.0, gamma = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          const double p = w[k * n + i], q = w[k * n + j];
          alpha += p * p;
          beta += q * q;
          gamma += p * q;
        }
        off += std::fabs(gamma);
        if (std::fabs(gamma) < 1e-12) continue;
        const double zeta = (beta - alpha) / (2.0 * gamma);
        double sgn;
        if (std::isnan(zeta)) sgn = zeta;
        else sgn = std::signbit(zeta) ? -1.0 : 1.0;
        const double t = sgn / (std::fabs(zeta) + std::sqrt(zeta * zeta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double p = w[k * n + i], q = w[k * n + j];
          w[k * n + i] = c * p - s * q;
          w[k * n + j] = s * p + c * q;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double p = v[k * n + i], q = v[k * n + j];
          v[k * n + i] = c * p - s * q;
          v[k * n + j] = s * p + c * q;
        }
      }
    }
    if (sweep == 0) ref = off > 1.0 ? off : 1.0;
    if (off < 1e-12 || off < 1e-9 * ref) break;
  }

  res.s.resize(n);
  res.u.assign(n * n, 0.0f);
  res.v.resize(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    double ss = 0.0;
    for (std::size_t k = 0; k < n; ++k) ss += w[k * n + i] * w[k * n + i];
    const double si = std::sqrt(ss);
    res.s[i] = static_cast<float>(si);
    if (si > 1e-12) {
      for (std::size_t k = 0; k < n; ++k) res.u[k * n + i] = static_cast<float>(w[k * n + i] / si);
    } else {
      res.u[i * n + i] = 1.0f;
    }
  }
  for (std::size_t i = 0; i < n * n; ++i) res.v[i] = static_cast<float>(v[i]);
  return res;
}

std::vector<float> procrustes(std::span<const float> m, std::size_t n) {
  if (n == 0) return {};
  SvdResult svd = svd_jacobi(m, n);
  std::vector<float> vt = transpose(svd.v, n);
  return mat_mul(svd.u, vt, n);
}

}  // namespace ov::ann
