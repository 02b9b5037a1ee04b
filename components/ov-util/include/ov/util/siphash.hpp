#pragma once
#include <cstdint>
#include <string_view>

namespace ov::util {
// SipHash with c compression and d finalisation rounds, 64-bit output,
// key (k0, k1) as little-endian words of the 16-byte key.
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::string_view data);
inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  return siphash(1, 3, k0, k1, data);
}
inline uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view data) {
  return siphash(2, 4, k0, k1, data);
}
// Incremental SipHash-1-3, for hashing several fields without concatenating.
class SipHasher13 {
 public:
  SipHasher13(uint64_t k0, uint64_t k1);
  void write(std::string_view data);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};
}  // namespace ov::util
