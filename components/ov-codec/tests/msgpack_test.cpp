#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "ov/util/hex.hpp"

using namespace ov::codec;

namespace {

std::string hex(const Bytes& b) {
  return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
Bytes unhex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  auto s = ov::util::from_hex(clean);
  EXPECT_TRUE(s.has_value()) << h;
  return Bytes(s->begin(), s->end());
}

template <class F>
std::string written(F&& f) {
  Writer w;
  f(w);
  EXPECT_TRUE(w.ok());
  return hex(w.bytes());
}

}  // namespace

TEST(MsgpackWriter, SmallestFormsByValue) {
  struct Case { std::function<void(Writer&)> f; const char* hex; };
  std::vector<Case> cases = {
      {[](Writer& w) { w.write_uint(127); }, "7f"},
      {[](Writer& w) { w.write_uint(128); }, "cc80"},
      {[](Writer& w) { w.write_uint(255); }, "ccff"},
      {[](Writer& w) { w.write_uint(256); }, "cd0100"},
      {[](Writer& w) { w.write_uint(65536); }, "ce00010000"},
      {[](Writer& w) { w.write_uint(4294967296ull); }, "cf0000000100000000"},
      {[](Writer& w) { w.write_int(-1); }, "ff"},
      {[](Writer& w) { w.write_int(-32); }, "e0"},
      {[](Writer& w) { w.write_int(-33); }, "d0df"},
      {[](Writer& w) { w.write_int(-129); }, "d1ff7f"},
      {[](Writer& w) { w.write_int(-32769); }, "d2ffff7fff"},
      {[](Writer& w) { w.write_int(INT64_MIN); }, "d38000000000000000"},
      {[](Writer& w) { w.write_int(200); }, "ccc8"},
      {[](Writer& w) { w.write_f64(0.0); }, "cb0000000000000000"},
      {[](Writer& w) { w.write_f64(2.0); }, "cb4000000000000000"},
      {[](Writer& w) { w.write_f64(1.0); }, "cb3ff0000000000000"},
      {[](Writer& w) { w.write_f32(0.5f); }, "ca3f000000"},
      {[](Writer& w) { w.write_str(""); }, "a0"},
      {[](Writer& w) { w.write_bin(Bytes{}); }, "c400"},
      {[](Writer& w) { w.write_array_header(0); }, "90"},
      {[](Writer& w) { w.write_array_header(16); }, "dc0010"},
      {[](Writer& w) { w.write_map_header(16); }, "de0010"},
      {[](Writer& w) { w.write_map_header(17); }, "de0011"},
      {[](Writer& w) { w.write_map_header(70000); }, "df00011170"},
      {[](Writer& w) { w.write_nil(); w.write_bool(true); w.write_bool(false); }, "c0c3c2"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(written(c.f), c.hex);
  }
}

TEST(MsgpackWriter, LengthHeadersAtBoundaries) {
  EXPECT_EQ(written([](Writer& w) { w.write_str(std::string(31, 'a')); }).substr(0, 2), "bf");
  EXPECT_EQ(written([](Writer& w) { w.write_str(std::string(32, 'a')); }).substr(0, 4), "d920");
  EXPECT_EQ(written([](Writer& w) { w.write_str(std::string(256, 'a')); }).substr(0, 6), "da0100");
  EXPECT_EQ(written([](Writer& w) { w.write_str(std::string(70000, 'a')); }).substr(0, 10), "db00011170");
  EXPECT_EQ(written([](Writer& w) { w.write_bin(Bytes(300, 1)); }).substr(0, 6), "c5012c");
  EXPECT_EQ(written([](Writer& w) { w.write_bin(Bytes(70000, 1)); }).substr(0, 10), "c600011170");
}

TEST(MsgpackWriter, AppendsToCallerBuffer) {
  Bytes sink{0x01};
  Writer w(sink);
  w.write_uint(5);
  EXPECT_EQ(hex(sink), "0105");
  Writer moved(std::move(w));
  moved.write_uint(6);
  EXPECT_EQ(hex(sink), "010506");
}

TEST(MsgpackReader, ErrorsOnTruncatedAndReservedInput) {
  struct Case { const char* in; const char* err; };
  Case cases[] = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"cd01", "IO error while reading data: failed to fill whole buffer"},
      {"d90a616263", "IO error while reading data: unexpected end of file"},
      {"c1", "wrong msgpack marker Reserved"},
      {"81", "IO error while reading marker: failed to fill whole buffer"},
      {"92c1", "wrong msgpack marker Reserved"},
      {"c7", "IO error while reading data: failed to fill whole buffer"},
      {"d401", "IO error while reading data: unexpected end of file"},
  };
  for (auto& c : cases) {
    Bytes in = unhex(c.in);
    Reader r{ByteView(in)};
    auto s = r.skip();
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.message(), c.err) << c.in;
  }
}

TEST(MsgpackReader, TypedReadsAcceptAndRefuse) {
  struct Case { const char* in; std::function<std::string(Reader&)> f; const char* want; };
  auto u64 = [](Reader& r) { auto x = r.read_uint(); return x ? std::to_string(*x) : x.message(); };
  auto usz = [](Reader& r) { auto x = r.read_uint("usize"); return x ? std::to_string(*x) : x.message(); };
  auto u32 = [](Reader& r) { auto x = r.read_uint("u32", 0xffffffffu); return x ? std::to_string(*x) : x.message(); };
  auto i64 = [](Reader& r) { auto x = r.read_int(); return x ? std::to_string(*x) : x.message(); };
  auto f64 = [](Reader& r) { auto x = r.read_f64(); return x ? std::to_string(*x) : x.message(); };
  auto str = [](Reader& r) { auto x = r.read_str(); return x ? std::string(*x) : x.message(); };
  auto bin = [](Reader& r) { auto x = r.read_bin(); return x ? std::string(as_text(*x)) : x.message(); };
  auto bol = [](Reader& r) { auto x = r.read_bool(); return x ? std::string(*x ? "true" : "false") : x.message(); };
  std::vector<Case> cases = {
      {"d005", u64, "5"},
      {"ff", u64, "invalid value: integer `-1`, expected u64"},
      {"ff", usz, "invalid value: integer `-1`, expected usize"},
      {"a135", usz, "wrong msgpack marker FixStr(1)"},
      {"cb4000000000000000", usz, "invalid type: floating point `2.0`, expected usize"},
      {"cb3ff8000000000000", u64, "invalid type: floating point `1.5`, expected u64"},
      {"c0", u64, "invalid type: unit value, expected u64"},
      {"cf0000000100000000", u32, "invalid value: integer `4294967296`, expected u32"},
      {"cfffffffffffffffff", i64, "invalid value: integer `18446744073709551615`, expected i64"},
      {"d38000000000000000", i64, "-9223372036854775808"},
      {"03", f64, "3.000000"},
      {"90", f64, "wrong msgpack marker FixArray(0)"},
      {"c3", bol, "true"},
      {"05", bol, "invalid type: integer `5`, expected a boolean"},
      {"c403616263", str, "abc"},
      {"c401ff", str, "invalid value: byte array, expected a string"},
      {"a1ff", str, "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a2e282", str, "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {"a261e2", str, "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"05", str, "invalid type: integer `5`, expected a string"},
      {"a3616263", bin, "abc"},
      {"c0", bin, "invalid type: unit value, expected byte array"},
      {"ca3f8ccccd", str, "invalid type: floating point `1.100000023841858`, expected a string"},
      {"a3612209", str, "a\"\t"},
  };
  for (auto& c : cases) {
    Bytes in = unhex(c.in);
    Reader r{ByteView(in)};
    EXPECT_EQ(c.f(r), c.want) << c.in;
  }
}

TEST(MsgpackReader, FoundTextsDescribeValues) {
  EXPECT_EQ(describe_float(2.0), "2.0");
  EXPECT_EQ(describe_float(1e40), "10000000000000000000000000000000000000000.0");
  EXPECT_EQ(describe_float(1e-7), "0.0000001");
  EXPECT_EQ(describe_float(-0.0), "-0.0");
  EXPECT_EQ(describe_float(0.0 / 0.0 * 0), "NaN");
  EXPECT_EQ(describe_string("a\"b\\\n\x01"), "string \"a\\\"b\\\\\\n\\u{1}\"");
}

TEST(MsgpackReader, NestingBudget) {
  // 1023 nested arrays fit a budget of 1024; 1024 do not.
  for (int depth : {1023, 1024}) {
    Bytes in(std::size_t(depth), 0x91);
    in.back() = 0x90;
    Reader r{ByteView(in)};
    auto s = r.skip();
    if (depth == 1023) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_TRUE(r.at_end());
      EXPECT_EQ(r.depth_budget(), kDefaultDepth);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), "depth limit exceeded");
    }
  }
}

TEST(MsgpackReader, PeekedMarkerIsTakenFirst) {
  Bytes in = unhex("c005");
  Reader r{ByteView(in)};
  EXPECT_EQ(*r.peek_marker(), 0xc0);
  EXPECT_EQ(*r.peek_marker(), 0xc0);
  EXPECT_TRUE(r.read_nil().ok());
  EXPECT_EQ(*r.read_uint(), 5u);
  EXPECT_TRUE(r.at_end());
}

TEST(MsgpackReader, MarkerNames) {
  EXPECT_EQ(marker_name(0x05), "FixPos(5)");
  EXPECT_EQ(marker_name(0xfe), "FixNeg(-2)");
  EXPECT_EQ(marker_name(0xa3), "FixStr(3)");
  EXPECT_EQ(marker_name(0x97), "FixArray(7)");
  EXPECT_EQ(marker_name(0xc0), "Null");
  EXPECT_EQ(marker_name(0xd8), "FixExt16");
  EXPECT_EQ(marker_name(0xdf), "Map32");
}
