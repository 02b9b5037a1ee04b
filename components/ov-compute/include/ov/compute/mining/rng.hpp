// The seeded generator of the mining kernels: SplitMix64 whose state starts
// at seed + 0x9E3779B97F4A7C15 (wrapping). Each kernel owns one for a call
// and draws in the order its algorithm fixes, which replay relies on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "ov/compute/louvain.hpp"

namespace ov::compute {

class MiningRng {
 public:
  explicit MiningRng(std::uint64_t seed) : gen_(seed + 0x9E3779B97F4A7C15ULL) {}
  std::uint64_t draw() { return gen_.next(); }
  // [0, 1) from the top 53 bits of one draw.
  double uniform() { return static_cast<double>(draw() >> 11) * 0x1.0p-53; }
  // An index below m (m > 0), by remainder.
  std::uint64_t below(std::uint64_t m) { return draw() % m; }
  // Box-Muller from two draws, u1 then u2.
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    return std::cos(2.0 * std::numbers::pi * u2) * std::sqrt(-2.0 * std::log(std::max(u1, 1e-12)));
  }

 private:
  SplitMix64 gen_;
};

}  // namespace ov::compute
