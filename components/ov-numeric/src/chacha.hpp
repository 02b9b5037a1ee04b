// ChaCha20 stream generator keyed from a 64-bit seed (the key is filled from
// the seed with a PCG32 stream), used for reproducible seeded draws.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace ov::numeric::detail {

class ChaCha20Rng {
 public:
  explicit ChaCha20Rng(std::uint64_t seed) {
    std::uint64_t state = seed;
    for (int i = 0; i < 8; ++i) {
      state = state * 6364136223846793005ull + 11634580027462260723ull;
      const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
      const auto rot = static_cast<int>(state >> 59);
      key_[i] = std::rotr(xorshifted, rot);
    }
  }

  std::uint32_t next_u32() {
    if (pos_ == 16) refill();
    return buf_[pos_++];
  }
  std::uint64_t next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }
  // Uniform in [0, n), n >= 1; rejects the biased tail of the 128-bit product.
  std::uint64_t uniform_below(std::uint64_t n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (true) {
      const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
      if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
    }
  }
  // Uniform in [0, high) for a finite positive high.
  double uniform_real(double high) {
    while (true) {
      const double unit = static_cast<double>(next_u64() >> 11) * 0x1p-53;
      const double r = unit * high;
      if (r < high) return r;
    }
  }

 private:
  static void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
  }
  void refill() {
    std::array<std::uint32_t, 16> s{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
                                    key_[0], key_[1], key_[2], key_[3], key_[4], key_[5], key_[6], key_[7],
                                    static_cast<std::uint32_t>(counter_), static_cast<std::uint32_t>(counter_ >> 32),
                                    0u, 0u};
    std::array<std::uint32_t, 16> x = s;
    for (int i = 0; i < 10; ++i) {
      quarter(x[0], x[4], x[8], x[12]);
      quarter(x[1], x[5], x[9], x[13]);
      quarter(x[2], x[6], x[10], x[14]);
      quarter(x[3], x[7], x[11], x[15]);
      quarter(x[0], x[5], x[10], x[15]);
      quarter(x[1], x[6], x[11], x[12]);
      quarter(x[2], x[7], x[8], x[13]);
      quarter(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) buf_[i] = x[i] + s[i];
    ++counter_;
    pos_ = 0;
  }

  std::array<std::uint32_t, 8> key_{};
  std::array<std::uint32_t, 16> buf_{};
  std::uint64_t counter_ = 0;
  int pos_ = 16;
};

}  // namespace ov::numeric::detail
