#include "ov/compute/datascience/chacha.hpp"

#include <bit>

namespace ov::compute {
namespace {

inline void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& in, int rounds) {
  auto x = in;
  for (int r = 0; r < rounds; r += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

ChaCha8Rng::ChaCha8Rng(std::uint64_t seed) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  std::uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    state_[4 + i] = std::rotr(xorshifted, static_cast<int>(s >> 59));
  }
  // Words 12 and 13: the block counter; 14 and 15: the stream, zero.
}

std::uint32_t ChaCha8Rng::next_word() {
  if (used_ == 16) {
    block_ = chacha_block(state_, 8);
    if (++state_[12] == 0) ++state_[13];
    used_ = 0;
  }
  return block_[used_++];
}

std::uint64_t ChaCha8Rng::draw() {
  const std::uint64_t lo = next_word();
  const std::uint64_t hi = next_word();
  return lo | (hi << 32);
}

}  // namespace ov::compute
