#include <gtest/gtest.h>
#include "ov/util/hex.hpp"

TEST(Hex, RoundTripAndRejects) {
  std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(ov::util::to_hex(bytes), "0001abff");
  EXPECT_EQ(ov::util::from_hex("0001ABff").value(), bytes);
  EXPECT_FALSE(ov::util::from_hex("abc").has_value());
  EXPECT_FALSE(ov::util::from_hex("zz").has_value());
}
