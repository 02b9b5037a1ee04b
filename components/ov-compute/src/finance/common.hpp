// Small helpers shared by the finance kernels.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ov/codec/engine.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

// A float converted to an unsigned index with saturation: negative and NaN
// give 0, values past the unsigned range the largest index.
inline std::uint64_t saturating_index(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return std::uint64_t(v);
}

inline double mean_of(std::span<const double> v) {
  if (v.empty()) return 0.0;
  double s = 0;
  for (double x : v) s += x;
  return s / double(v.size());
}

// A number as error texts show it: shortest round-trip digits, NaN, inf.
inline std::string num_text(double v) { return ov::codec::render_float(v); }

// "{op}: {field} has {n} entries, {driver} has {m}" for a list shorter than
// the one that drives the kernel.
inline ov::Error short_list(std::string_view op, std::string_view field, std::size_t n, std::string_view driver,
                            std::size_t m) {
  return ov::Error(std::string(op) + ": " + std::string(field) + " has " + std::to_string(n) + " entries, " +
                   std::string(driver) + " has " + std::to_string(m));
}

// "{op}: {field} {value} exceeds the limit of {limit}".
inline ov::Error over_limit(std::string_view op, std::string_view field, std::uint64_t value, std::uint64_t limit) {
  return ov::Error(std::string(op) + ": " + std::string(field) + " " + std::to_string(value) +
                   " exceeds the limit of " + std::to_string(limit));
}

}  // namespace ov::compute::finance
