#include <gtest/gtest.h>

#include <string>

#include "ov/util/siphash.hpp"

namespace {
// Key 00 01 .. 0f as two little-endian words.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}
}  // namespace

TEST(SipHash, ReferenceVector24) {
  // The reference paper's worked example: 15-byte message 00..0e.
  EXPECT_EQ(ov::util::siphash24(kK0, kK1, counting(15)), 0xa129ca6149be45e5ULL);
  // First entries of the reference 64-bit vector table (messages 00..n-1).
  EXPECT_EQ(ov::util::siphash24(kK0, kK1, counting(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(ov::util::siphash24(kK0, kK1, counting(1)), 0x74f839c593dc67fdULL);
}

TEST(SipHash, Vectors13ZeroKey) {
  // Values computed independently by CPython's string hashing (SipHash-1-3,
  // zero key when hash randomisation is off).
  struct Case { const char* msg; uint64_t want; };
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {"hello world, this is a longer message!", 0x72008a750a53eb84ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ov::util::siphash13(0, 0, c.msg), c.want) << c.msg;
    ov::util::SipHasher13 h(0, 0);
    std::string_view m(c.msg);
    // Split writes must give the one-shot result.
    h.write(m.substr(0, m.size() / 3));
    h.write(m.substr(m.size() / 3));
    EXPECT_EQ(h.finish(), c.want) << c.msg;
  }
}
