// Inline distance kernels shared by every index so their inner loops can
// inline them without changing a single bit of the result.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "ov/ann/linalg.hpp"

namespace ov::ann::detail {

typedef float v4f __attribute__((vector_size(16)));

inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Eight lanes held in two four-wide registers; lanes 0..3 in lo, 4..7 in hi.
// The fold order ((s0+s4)+(s1+s5)) and ((s2+s6)+(s3+s7)) is part of the result.
inline float l2_sq(const float* a, const float* b, std::size_t d) {
  const std::size_t chunks = d / 8;
  v4f lo = {0.0f, 0.0f, 0.0f, 0.0f};
  v4f hi = lo;
  for (std::size_t c = 0; c < chunks; ++c) {
    const v4f d0 = load4(a + 8 * c) - load4(b + 8 * c);
    const v4f d1 = load4(a + 8 * c + 4) - load4(b + 8 * c + 4);
    lo += d0 * d0;
    hi += d1 * d1;
  }
  float r = 0.0f;
  if (chunks > 0) {
    const v4f t = lo + hi;
    const float u0 = t[0] + t[1];
    const float u1 = t[2] + t[3];
    r = u1 + u0;
  }
  for (std::size_t i = chunks * 8; i < d; ++i) {
    const float e = a[i] - b[i];
    r += e * e;
  }
  return r;
}

inline float cosine_dist(const float* a, const float* b, std::size_t d) {
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < d; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float den = std::sqrt(na) * std::sqrt(nb);
  if (d == 0 || den <= 0.0f) return 1.0f;
  return 1.0f - dot / den;
}

inline float neg_inner(const float* a, const float* b, std::size_t d) {
  float dot = 0.0f;
  for (std::size_t i = 0; i < d; ++i) dot += a[i] * b[i];
  return -dot;
}

template <AnnMetric M>
inline float dist_t(const float* a, const float* b, std::size_t d) {
  if constexpr (M == AnnMetric::L2) return l2_sq(a, b, d);
  else if constexpr (M == AnnMetric::Cosine) return cosine_dist(a, b, d);
  else return neg_inner(a, b, d);
}

inline float dist(AnnMetric m, const float* a, const float* b, std::size_t d) {
  switch (m) {
    case AnnMetric::L2: return l2_sq(a, b, d);
    case AnnMetric::Cosine: return cosine_dist(a, b, d);
    default: return neg_inner(a, b, d);
  }
}

// Σ (a_i − b_i)² one component at a time, ascending.
inline float plain_sq(const float* a, const float* b, std::size_t d) {
  float s = 0.0f;
  for (std::size_t i = 0; i < d; ++i) {
    const float e = a[i] - b[i];
    s += e * e;
  }
  return s;
}

}  // namespace ov::ann::detail
