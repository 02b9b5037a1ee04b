// A type declared `extern` in the definitions reaches the engine only through
// its JSON bridge: every operation must see it exactly as the JSON it
// converts to, under the same rules and texts as a `json` field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/codec/bridged_records.hpp"
#include "ov/codec/engine.hpp"
#include "ov/util/hex.hpp"

using namespace ov::codec;
using namespace ov::codec::bridgedefs;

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
  return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

Holder holder(std::string v, std::optional<std::string> o, std::vector<std::string> l) {
  Holder h;
  h.v.text = std::move(v);
  if (o) h.o = JsonText{*o};
  for (auto& x : l) h.l.push_back(JsonText{x});
  return h;
}

}  // namespace

TEST(CodecBridged, WritesTheJsonForm) {
  struct Case { Holder in; const char* want; };
  std::vector<Case> cases = {
      {holder("1", std::nullopt, {}), "83a17601a16fc0a16c90"},
      {holder("-1.5", "\"x\"", {"true"}), "83a176cbbff8000000000000a16fa178a16c91c3"},
      // Object members in byte order of their names.
      {holder(R"({"b":1,"a":[null]})", std::nullopt, {}), "83a17682a16191c0a16201a16fc0a16c90"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hex(to_msgpack(c.in)), c.want);
  }
}

TEST(CodecBridged, ReadsByTheJsonRules) {
  struct Case { const char* in; std::string want; };
  std::vector<Case> cases = {
      {"83a17601a16fc0a16c90", R"(v=1 o=- l=)"},
      {"83a176d0ff a16fa178 a16c92c3c0", R"(v=-1 o="x" l=true,null)"},
      // A non-finite float reads as null; f32 widens.
      {"82a176cb7ff0000000000000 a16c90", "v=null o=- l="},
      {"82a176ca3fc00000 a16c90", "v=1.5 o=- l="},
      {"81a176c40101", "ERR invalid type: byte array, expected any valid JSON value"},
      {"81a17681 01 02", "ERR invalid type: integer `1`, expected a string key"},
      {"81a176a2c328", "ERR string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81a176", "ERR IO error while reading marker: failed to fill whole buffer"},
      {"80", "ERR missing field `v`"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes in = unhex(c.in);
    auto r = from_msgpack<Holder>(ByteView(in));
    std::string got;
    if (!r) {
      got = "ERR " + r.message();
    } else {
      got = "v=" + r->v.text + " o=" + (r->o ? r->o->text : "-") + " l=";
      for (std::size_t i = 0; i < r->l.size(); ++i) got += (i ? "," : "") + r->l[i].text;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(CodecBridged, DepthBudgetCountsItsContainers) {
  // The record's map takes one unit; 1022 nested arrays fit, 1023 do not.
  auto nested = [](int n) {
    std::string h = "82a16c90a176";
    for (int i = 0; i < n; ++i) h += "91";
    return h + "c0";
  };
  Bytes ok = unhex(nested(1022)), deep = unhex(nested(1023));
  EXPECT_TRUE(from_msgpack<Holder>(ByteView(ok)).ok());
  auto r = from_msgpack<Holder>(ByteView(deep));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "depth limit exceeded");
}

TEST(CodecBridged, BufferedJsonRenderingAndEquality) {
  Bytes in = unhex("83a176d0ff a16fa178 a16c91c3");
  Reader rd{ByteView(in)};
  auto v = buffer_msgpack_value(rd);
  ASSERT_TRUE(v.ok());
  auto h = from_buffered<Holder>(std::move(*v));
  ASSERT_TRUE(h.ok()) << h.message();
  EXPECT_EQ(h->v.text, "-1");
  EXPECT_EQ(to_json_text(json_of(*h)), R"({"l":[true],"o":"x","v":-1})");
  EXPECT_EQ(debug_text(*h), R"(Holder { v: Number(-1), o: Some(String("x")), l: [Bool(true)] })");
  Holder same = holder("-1", "\"x\"", {"true"});
  Holder other = holder("-1.0", "\"x\"", {"true"});
  EXPECT_TRUE(*h == same);
  EXPECT_FALSE(*h == other);  // an integer never equals a float
}
