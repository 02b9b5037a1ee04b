#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "ov/util/crypto.hpp"
#include "ov/util/float_text.hpp"

TEST(Crypto, KnownDigests) {
  using ov::util::digest_hex;
  EXPECT_EQ(digest_hex(ov::util::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_hex(ov::util::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231 test case 2.
  EXPECT_EQ(digest_hex(ov::util::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  ov::util::Sha256 inc;
  inc.update("a");
  inc.update("bc");
  EXPECT_EQ(inc.finish(), ov::util::sha256("abc"));
}

TEST(Crypto, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ov::util::constant_time_equal("secret", "secret"));
  EXPECT_FALSE(ov::util::constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(ov::util::constant_time_equal("secret", "secre"));
  EXPECT_NE(ov::util::secure_random_u64(), ov::util::secure_random_u64());
}

TEST(FloatText, ShortestDigitsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = ov::util::shortest_chars(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    auto d = ov::util::shortest_digits(v);
    std::string sci = std::string(d.negative ? "-" : "") + "0." + d.digits + "e" + std::to_string(d.exponent);
    EXPECT_EQ(std::strtod(sci.c_str(), nullptr), v) << sci;
  }
}

TEST(FloatText, DigitsTable) {
  struct Case { double v; const char* digits; int exp; bool neg; };
  const Case cases[] = {
      {0.1, "1", 0, false}, {1.0, "1", 1, false}, {123.45, "12345", 3, false},
      {-0.0, "0", 1, true}, {1e300, "1", 301, false}, {5e-324, "5", -323, false},
      {100.0, "1", 3, false},
  };
  for (const auto& c : cases) {
    auto d = ov::util::shortest_digits(c.v);
    EXPECT_EQ(d.digits, c.digits) << c.v;
    EXPECT_EQ(d.exponent, c.exp) << c.v;
    EXPECT_EQ(d.negative, c.neg) << c.v;
  }
  EXPECT_EQ(ov::util::shortest_chars(0.1f), "0.1");
  EXPECT_EQ(ov::util::shortest_digits(0.1f).digits, "1");
}
