#include <gtest/gtest.h>
#include "ov/util/hex.hpp"

TEST(Hex, RoundTripAndRejects) {
  std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(ov::util::to_hex(bytes), "0001abff");
  EXPECT_EQ(ov::util::from_hex("0001ABff").value(), bytes);
  EXPECT_FALSE(ov::util::from_hex("abc").has_value());
  EXPECT_FALSE(ov::util::from_hex("zz").has_value());
}

#include "ov/util/file_key.hpp"

TEST(FileKey, SanitizeTable) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"team:alpha", "team_alpha"}, {"caf\xc3\xa9", "caf_"}, {"a/b\\c", "a_b_c"},
                        {"x.y-z_1", "x.y-z_1"},      {"..", ".."},             {"", ""},
                        {"\xf0\x9f\x98\x80!", "__"}, {"\xff" "a", "_a"}};
  for (const auto& c : cases) EXPECT_EQ(ov::util::sanitize_file_component(c.in), c.out) << c.in;
}
