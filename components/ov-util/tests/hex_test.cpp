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

#include "ov/util/text.hpp"

TEST(Text, UnsignedDecimal) {
  using ov::util::parse_unsigned_decimal;
  EXPECT_EQ(parse_unsigned_decimal("0"), 0u);
  EXPECT_EQ(parse_unsigned_decimal("+30"), 30u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "0x10", "18446744073709551616", "++1", "1e3"})
    EXPECT_FALSE(parse_unsigned_decimal(bad).has_value()) << bad;
}

TEST(Text, Utf8AndWhiteSpace) {
  EXPECT_TRUE(ov::util::valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(ov::util::valid_utf8(bad)) << bad;
  EXPECT_EQ(ov::util::trim_unicode_ws("\xe3\x80\x80 \t x y\xc2\xa0\n"), "x y");
  EXPECT_EQ(ov::util::trim_unicode_ws(" \xc2"), "\xc2");  // a broken tail is not white space
}

TEST(Text, AsciiTrimAndFold) {
  EXPECT_EQ(ov::util::trim_ascii_ws(" \t\v\f\r\n x y \n"), "x y");
  EXPECT_EQ(ov::util::trim_ascii_ws("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
  EXPECT_EQ(ov::util::ascii_lower("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
  EXPECT_EQ(ov::util::ascii_upper("derived_from"), "DERIVED_FROM");
}

#include "ov/util/log.hpp"

TEST(Log, SinkReceivesEventsAndEmptySinkDrops) {
  std::vector<std::string> seen;
  ov::log::set_min_level(ov::log::Level::Info);
  ov::log::set_sink([&](ov::log::Level l, std::string_view t, std::string_view m) {
    seen.push_back(std::string(ov::log::level_name(l)) + " " + std::string(t) + ": " + std::string(m));
  });
  ov::log::info("orvane::test", "hello {}", 1);
  ov::log::debug("orvane::test", "filtered");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "INFO orvane::test: hello 1");
  ov::log::set_sink(nullptr);
  ov::log::warn("orvane::test", "dropped");  // must not throw
  EXPECT_EQ(seen.size(), 1u);
}
