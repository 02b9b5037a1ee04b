#include <gtest/gtest.h>

#include "ov/plan/exec.hpp"
#include "ov/plan/payload.hpp"

using namespace ov::plan;

namespace {
Bytes unhex(std::string s) {
  std::string t;
  for (char c : s)
    if (c != ' ') t += c;
  Bytes b;
  for (std::size_t i = 0; i + 1 < t.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(t.substr(i, 2), nullptr, 16)));
  return b;
}
std::string read_text(const std::string& h) {
  auto b = unhex(h);
  auto r = decode_result_payload(ByteView(b.data(), b.size()));
  if (!r) return "ERR " + r.error().message;
  return result_payload_text(*r);
}
}  // namespace

TEST(PlanResultPayload, MatchingOrder) {
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      {"C3", "Some(Bool(true))"},
      {"05", "Some(Count(5))"},
      {"FB", "Some(Float(-5.0))"},
      {"CB 4004000000000000", "Some(Float(2.5))"},
      {"90", "Some(Ids([]))"},
      {"92 A1 61 A1 62", "Some(Ids([\"a\", \"b\"]))"},
      {"93 01 02 03", "Some(PropertiesMsgpack([1, 2, 3]))"},
      {"C4 02 68 69", "Some(String(\"hi\"))"},
      {"C4 03 81 A1 61", "Some(PropertiesMsgpack([129, 161, 97]))"},
      {"92 92 01 02 91 03", "Some(Rows([[1, 2], [3]]))"},
      {"91 92 A1 61 05", "Some(NodeList([(\"a\", Number(5))]))"},
      {"91 93 A1 61 A1 62 92 01 02", "Some(EdgeList([(\"a\", \"b\", [1, 2])]))"},
      {"C0", "None"},
  };
  for (auto& c : cases) EXPECT_EQ(read_text(c.hex), c.want) << c.hex;
  // Mixed array and out-of-range bytes fall through to Json.
  EXPECT_EQ(read_text("92 A1 61 01").rfind("Some(Json(", 0), 0u);
  EXPECT_EQ(read_text("93 01 02 CD 012C").rfind("Some(Json(", 0), 0u);
  EXPECT_EQ(read_text("81 A1 61 01").rfind("Some(Json(", 0), 0u);
  EXPECT_EQ(read_text("81 01 01"), "ERR data did not match any variant of untagged enum ResultPayload");
  EXPECT_EQ(read_text("92 C4 00 01"), "ERR data did not match any variant of untagged enum ResultPayload");
  EXPECT_NE(read_text("92 01").find("failed to fill whole buffer"), std::string::npos);
}

TEST(PlanResultPayload, WriteAndFederation) {
  EXPECT_EQ(encode_result_payload(ResultPayload::make_Count(3)), (Bytes{3}));
  EXPECT_EQ(encode_result_payload(ResultPayload::make_Raw({1, 2})), (Bytes{0xC4, 2, 1, 2}));
  EXPECT_EQ(encode_result_payload(ResultPayload::make_Float(1.0)), unhex("CB 3FF0000000000000"));
  // A run with no rows travels as a bin holding an empty array.
  EXPECT_EQ(encode_result_payload(ResultPayload::make_PropertiesMsgpack(encode_udf_rows({}))), unhex("C4 01 90"));
  auto ok = federation_expect_bin(ResultPayload::make_PropertiesMsgpack({0x80}), std::nullopt);
  EXPECT_EQ(*ok, Bytes{0x80});
  EXPECT_EQ(federation_expect_bin(std::nullopt, std::nullopt).error().message,
            "federation: expected a msgpack-bin result, got None");
  EXPECT_EQ(federation_expect_bin(ResultPayload::make_Count(3), std::nullopt).error().message,
            "federation: expected a msgpack-bin result, got Some(Count(3))");
  EXPECT_EQ(federation_expect_bin(std::nullopt, std::string("boom")).error().message,
            "federation: remote error: boom");
}
