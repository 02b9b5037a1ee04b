// Seedable generator of the index training: xoshiro256** with its state
// expanded from a 64-bit seed by SplitMix64.
#pragma once

#include <cstdint>

namespace ov::ann {

class AnnRng {
 public:
  explicit AnnRng(std::uint64_t seed);
  std::uint64_t next_u64();
  // Uniform in [0, n) for n >= 1, unbiased (rejects the short tail).
  std::uint64_t uniform_below(std::uint64_t n);
  // Uniform in [0, 1): the top 53 bits of one draw times 2^-53.
  double uniform_unit();

 private:
  std::uint64_t s_[4];
};

}  // namespace ov::ann
