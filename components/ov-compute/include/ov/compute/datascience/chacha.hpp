// The seeded generator of the estimators and the train/test split: the
// ChaCha stream reduced to 8 rounds, its 256-bit key expanded from a 64-bit
// seed by PCG32 steps, a 64-bit block counter from 0 and a zero stream id.
// Draws are two output words, the first as the low half. Fitted models are
// replayed from their seed, so the stream is fixed bit for bit.
#pragma once

#include <array>
#include <cstdint>

namespace ov::compute {

// One ChaCha block: `rounds` rounds (two per double round) over `in`, then
// the input added word by word.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& in, int rounds);

class ChaCha8Rng {
 public:
  explicit ChaCha8Rng(std::uint64_t seed);
  std::uint64_t draw();
  // [0, 1) from the top 53 bits of one draw.
  double unit() { return static_cast<double>(draw() >> 11) * 0x1.0p-53; }
  // draw mod m (m > 0).
  std::uint64_t below(std::uint64_t m) { return draw() % m; }

 private:
  std::uint32_t next_word();
  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  int used_ = 16;
};

}  // namespace ov::compute
