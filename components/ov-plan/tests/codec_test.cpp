#include <gtest/gtest.h>

#include "ov/plan/exec.hpp"
#include "ov/plan/plan.hpp"
#include "ov/util/hex.hpp"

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

std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::string decode_text(const std::string& h) {
  auto b = unhex(h);
  auto r = decode_op(ByteView(b.data(), b.size()));
  if (!r) return "ERR " + r.error().message;
  return op_debug_text(*r);
}

}  // namespace

TEST(PlanCodec, ExampleBytesAndEmpty) {
  Plan p;
  p.ops.push_back(Op::make_Scan({"Person"}));
  p.ops.push_back(Op::make_Limit({5}));
  EXPECT_EQ(hex(encode_plan(p)),
            "81 A3 6F 70 73 92 81 A4 53 63 61 6E 81 A5 6C 61 62 65 6C A6 50 65 72 73 6F 6E 81 A5 4C "
            "69 6D 69 74 81 A1 6B 05");
  auto back = decode_plan(ByteView(encode_plan(p).data(), encode_plan(p).size()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  // Array form reads back the same plan.
  auto arr = encode_plan(p, false);
  auto back2 = decode_plan(ByteView(arr.data(), arr.size()));
  ASSERT_TRUE(back2.ok()) << back2.error().message;
  EXPECT_EQ(*back2, p);
  // No operators, no rows: an empty array.
  EXPECT_EQ(hex(encode_ops({})), "90");
  EXPECT_EQ(hex(encode_udf_rows({})), "90");
  EXPECT_EQ(hex(encode_ops({Op::make_Limit({1})})), "91 81 A5 4C 69 6D 69 74 81 A1 6B 01");
}

TEST(PlanCodec, FieldlessRecordVariants) {
  EXPECT_EQ(hex(encode_op(Op::make_RankMentions({}))),
            "81 AC 52 61 6E 6B 4D 65 6E 74 69 6F 6E 73 80");
  EXPECT_EQ(decode_text("81 AC 52616E6B4D656E74696F6E73 80"), "RankMentions");
  EXPECT_EQ(decode_text("81 AC 52616E6B4D656E74696F6E73 90"), "RankMentions");
  EXPECT_EQ(decode_text("81 AC 436F6E666964656E63654F70 80"), "ConfidenceOp");
}

TEST(PlanCodec, DecodeCases) {
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      // AsOf without axis takes Valid.
      {"81 A4 41734F66 81 A2 7473 CB 4059000000000000", "AsOf { ts: 100.0, axis: Valid }"},
      // Reason without ontology takes empty text.
      {"81 A6 526561736F6E 81 AC 7461726765745F636C617373 A1 50",
       "Reason { target_class: \"P\", ontology: \"\" }"},
      // Reproject with nil from_epsg.
      {"81 A9 52657072 6F6A656374 82 A7 746F5F65707367 CD 10E6 A9 66726F6D5F65707367 C0",
       "Reproject { to_epsg: 4326, from_epsg: None }"},
      {"81 A9 5265 70726F6A656374 81 A7 746F5F65707367 CD 10E6",
       "Reproject { to_epsg: 4326, from_epsg: None }"},
      // Traverse without max.
      {"81 A8 5472617665727365 82 A3 72656C A1 54 A3 6D696E 01", "ERR missing field `max`"},
      // Variant by index: 33 is Limit, 34 is out of range.
      {"81 21 81 A1 6B 02", "Limit { k: 2 }"},
      {"81 22 81 A1 6B 02", "ERR invalid value: integer `34`, expected variant index 0 <= i < 34"},
      // Array form with a wrong field count.
      {"81 A8 5472617665727365 92 A1 54 01", "ERR invalid length 2, expected struct variant Op::Traverse with 3 elements"},
      // Unknown keys are skipped.
      {"81 A5 4C696D6974 82 A1 6B 03 A1 7A 07", "Limit { k: 3 }"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_text(c.hex), c.want) << c.hex;
}

TEST(PlanCodec, NestedFuseAndBbox) {
  OpFuseRrf inner{{{Op::make_RankText({"q"})}}, 0.0f};
  OpFuseRrf outer{{{Op::make_FuseRrf(inner), Op::make_Limit({2})}, {}}, 60.0f};
  Plan p{{Op::make_FuseRrf(outer), Op::make_SpatialScan({"roads", {0, 1, 2, 3}})}};
  auto b = encode_plan(p);
  auto back = decode_plan(ByteView(b.data(), b.size()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  // A bounding box is exactly four numbers.
  struct Case { const char* box; const char* want; };
  Case cases[] = {
      {"93 00 01 02", "invalid length 3, expected an array of length 4"},
      {"95 00 01 02 03 04", "array had incorrect length, expected 4"},
      {"c4 03 00 01 02", "invalid length 3, expected an array of length 4"},
      {"a1 78", "invalid type: string \"x\", expected an array of length 4"},
      {"94 00 01 a1 78 03", "wrong msgpack marker FixStr(1)"},
  };
  for (auto& c : cases) {
    // {"ops": [{"SpatialScan": {"layer": "r", "bbox": <box>}}]}
    Bytes in = unhex(std::string("81 a3 6f7073 91 81 ab 5370617469616c5363616e 82 a5 6c61796572 a1 72 a4 62626f78 ") +
                     c.box);
    auto r = decode_plan(ByteView(in.data(), in.size()));
    ASSERT_FALSE(r.ok()) << c.box;
    EXPECT_EQ(r.error().message, c.want) << c.box;
  }
  Bytes mixed = unhex("81 a3 6f7073 91 81 ab 5370617469616c5363616e 82 a5 6c61796572 a1 72 a4 62626f78 "
                      "94 00 cb3ff8000000000000 03 ff");
  auto ok = decode_plan(ByteView(mixed.data(), mixed.size()));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->ops[0].if_SpatialScan()->bbox, (std::array<double, 4>{0, 1.5, 3, -1}));
}

TEST(PlanCodec, SecretsNeverInDebugText) {
  OpForeignScan fs{ForeignSourceSpec::make_RemoteEngine({"https://peer:9000", "g", "hunter2", "MATCH (:A)", "", "id"}),
                   false};
  Plan p{{Op::make_ForeignScan(fs)}};
  auto text = plan_debug_text(p);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("peer"), std::string::npos);
  EXPECT_EQ(op_debug_text(p.ops[0]).find("hunter2"), std::string::npos);
  // Encoding still carries the secret to the peer.
  auto b = encode_plan(p);
  EXPECT_NE(std::string(b.begin(), b.end()).find("hunter2"), std::string::npos);
}
