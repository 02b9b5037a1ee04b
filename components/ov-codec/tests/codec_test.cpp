#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ov/codec/engine.hpp"
#include "ov/codec/test_records.hpp"
#include "ov/util/hex.hpp"

using namespace ov::codec;
using namespace ov::codec::testdefs;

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

// Direct read of T: its rendering, or the error text.
template <class T>
std::string direct(std::string_view h) {
  Bytes in = unhex(h);
  auto r = from_msgpack<T>(ByteView(in));
  return r ? debug_text(*r) : "ERR " + r.message();
}

// Buffered read of T.
template <class T>
std::string buffered(std::string_view h) {
  Bytes in = unhex(h);
  Reader rd{ByteView(in)};
  auto v = buffer_msgpack_value(rd);
  if (!v) return "ERR " + v.message();
  auto r = from_buffered<T>(std::move(*v));
  return r ? debug_text(*r) : "ERR " + r.message();
}

// Direct read of the params of Method variant i.
std::string params(std::uint32_t i, std::string_view h) {
  Bytes in = unhex(h);
  Reader rd{ByteView(in)};
  Method m;
  auto s = decode_variant_content(rd, *type_of<Method>().enm, i, &m);
  return s ? debug_text(m) : "ERR " + s.message();
}

struct Case {
  const char* in;
  std::string want;
};

}  // namespace

// ---------------------------------------------------------------- writing

TEST(CodecWrite, GoldenEnvelopes) {
  struct G { Method m; bool named; const char* hex; };
  std::vector<G> cases = {
      {Method::make_Ping(), true, "81a66d6574686f64a450696e67"},
      {Method::make_GetNodes(), true, "81a66d6574686f64a84765744e6f646573"},
      {Method::make_GetNodes(), false, "92a84765744e6f646573c0"},
      {Method::make_HasNode({"x1"}), true,
       "82a66d6574686f64a74861734e6f6465a6706172616d7381a76e6f64655f6964a27831"},
      {Method::make_AddNode({"k1", {0x80}}), true,
       "82a66d6574686f64a74164644e6f6465a6706172616d7382a76e6f64655f6964a26b31b270726f7065727469"
       "65735f6d73677061636bc40180"},
      {Method::make_AddNode({"k1", {0x80}}), false, "92a74164644e6f646592a26b31c40180"},
      {Method::make_BeginTxn({}), true,
       "82a66d6574686f64a8426567696e54786ea6706172616d7380"},
      {Method::make_BeginTxn({std::nullopt, "serializable"}), true,
       "82a66d6574686f64a8426567696e54786ea6706172616d7381a969736f6c6174696f6eac73657269616c697a61"
       "626c65"},
  };
  for (auto& c : cases) {
    std::string want = c.hex;
    // The catalogue names are the keys of the test vocabulary too.
    std::string got = hex(to_msgpack(c.m, c.named));
    EXPECT_EQ(got, want) << debug_text(c.m);
  }
  std::string long_name = hex(to_msgpack(Method::make_FinanceProbabilityBacktestOverfit()));
  EXPECT_EQ(long_name.substr(16, 4), "d921");
}

TEST(CodecWrite, NestedEnumsAndValueRules) {
  struct G { Bytes got; const char* hex; };
  Pred eq = Pred::make_Eq({"kind", "doc"});
  Pred jp = Pred::make_JsonPath({"$.a", JsonPathOp::make_Exists()});
  Pred jp5 = Pred::make_JsonPath({"$.a", JsonPathOp::make_Eq({Json::uint(5)})});
  Pred gt = Pred::make_GtNum({"p", 3.0});
  std::vector<G> cases = {
      {to_msgpack(eq), "81a2457182a470726f70a46b696e64a576616c7565a3646f63"},
      {to_msgpack(jp), "81a84a736f6e5061746882a470617468a3242e61a26f70a6457869737473"},
      {to_msgpack(jp5, false), "81a84a736f6e5061746892a3242e6181a245719105"},
      {to_msgpack(gt), "81a547744e756d82a470726f70a170a16ecb4008000000000000"},
      {to_msgpack(Pred::make_SpatialDWithin({"c", "w", 1.0}), false),
       "81ae5370617469616c4457697468696e93a163a177cb3ff0000000000000"},
      {to_msgpack(FittedModel::make_Linear({{1.0}, 0.5})),
       "82a46b696e64a64c696e656172a56d6f64656c82ac636f656666696369656e747391cb3ff0000000000000a9"
       "696e746572636570 74cb3fe0000000000000"},
      {to_msgpack(FittedModel::make_Empty()), "81a46b696e64a5456d707479"},
      {to_msgpack(ResourceSelector::make_Pattern("**")), "81a75061747465726ea22a2a"},
      {to_msgpack(AnomalyKernel::Linear), "a66c696e656172"},
  };
  for (auto& c : cases) {
    std::string want;
    for (char ch : std::string(c.hex))
      if (ch != ' ') want += ch;
    EXPECT_EQ(hex(c.got), want);
  }
}

TEST(CodecWrite, JsonValueForm) {
  Json::Object o;
  o["b"] = Json::integer(-1);
  o["a"] = Json::array({Json::integer(-33), Json::uint(200), Json::number(1.5), Json()});
  Writer w;
  write_json(w, Json::object(o));
  EXPECT_EQ(hex(w.bytes()), "82a16194d0dfccc8cb3ff8000000000000c0a162ff");
}

// ---------------------------------------------------------------- direct reading

TEST(CodecDirect, ParamsRecords) {
  const std::uint32_t SR = Method::kStreamRead, PING = Method::kPing, SD = Method::kStreamDeclare;
  const std::string ok = R"(StreamRead { stream: "s1", from_offset: -5, max: 100 })";
  struct P { std::uint32_t v; const char* in; std::string want; };
  std::vector<P> cases = {
      {SR, "83 a673747265616d a27331 ab66726f6d5f6f6666736574 fb a36d6178 64", ok},
      {SR, "83 a36d6178 64 ab66726f6d5f6f6666736574 fb a673747265616d a27331", ok},
      {SR, "83 00 a27331 01 fb 02 64", ok},
      {SR, "83 c40673747265616d a27331 cd0001 fb cf0000000000000002 64", ok},
      {SR, "85 a178 81a161 91c0 03 c0 a673747265616d a27331 ab66726f6d5f6f6666736574 fb a36d6178 64", ok},
      {SR, "93 a27331 fb 64", "ERR invalid type: sequence, expected struct variant Method::StreamRead"},
      {SR, "c0", "ERR invalid type: unit value, expected struct variant Method::StreamRead"},
      {SR, "a178", "ERR invalid type: string \"x\", expected struct variant Method::StreamRead"},
      {SR, "a1ff", "ERR string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {SR, "d40100", "ERR invalid type: newtype struct, expected struct variant Method::StreamRead"},
      {SR, "c1", "ERR wrong msgpack marker Reserved"},
      {SR, "81 d000 a27331", "ERR invalid type: integer `0`, expected field identifier"},
      {SR, "81 c0 a27331", "ERR invalid type: unit value, expected field identifier"},
      {SR, "81 90 a27331", "ERR invalid type: sequence, expected field identifier"},
      {SR, "82 a673747265616d a27331 00 05", "ERR duplicate field `stream`"},
      {SR, "81 a653747265616d a27331", "ERR missing field `stream`"},
      {SR, "80", "ERR missing field `stream`"},
      {SR, "82 a36d6178 64 a673747265616d a27331", "ERR missing field `from_offset`"},
      {SR, "81 a36d6178 ff", "ERR invalid value: integer `-1`, expected u64"},
      {SR, "81 a36d6178 cb3ff8000000000000", "ERR invalid type: floating point `1.5`, expected u64"},
      {SR, "81 a36d6178 a23130", "ERR wrong msgpack marker FixStr(2)"},
      {SR, "81 ab66726f6d5f6f6666736574 cfffffffffffffffff",
       "ERR invalid value: integer `18446744073709551615`, expected i64"},
      {SR, "81 a673747265616d c401ff", "ERR invalid value: byte array, expected a string"},
      {SR, "82 a673747265616d a27331", "ERR IO error while reading marker: failed to fill whole buffer"},
      {SR, "81 a97374", "ERR IO error while reading data: unexpected end of file"},
      {SR, "81 a36d6178 cd01", "ERR IO error while reading data: failed to fill whole buffer"},
      {SR, "81 a178 91c1", "ERR wrong msgpack marker Reserved"},
      {PING, "c0", "Ping"},
      {PING, "80", "ERR invalid type: map, expected unit variant Method::Ping"},
      {PING, "90", "ERR invalid type: sequence, expected unit variant Method::Ping"},
      {SD, "82 a673747265616d a161 ac6d61785f6d65737361676573 c0",
       R"(StreamDeclare { stream: "a", max_messages: None })"},
      {SD, "81 a673747265616d a161", R"(StreamDeclare { stream: "a", max_messages: None })"},
      {SD, "83 a673747265616d a161 ac6d61785f6d65737361676573 c0 ac6d61785f6d65737361676573 05",
       "ERR duplicate field `max_messages`"},
  };
  for (auto& c : cases) EXPECT_EQ(params(c.v, c.in), c.want) << c.in;
}

TEST(CodecDirect, NestingBudgetOfALogRecord) {
  // Envelope map + params map take two units; a skipped value may nest 1021
  // levels below the params map, and one more fails.
  for (int levels : {1021, 1022}) {
    std::string h = "82 a66d6574686f64 a74861734e6f6465 a6706172616d73 82 a76e6f64655f6964 a27831 a178";
    for (int i = 0; i < levels - 1; ++i) h += "91";
    h += "90";
    Bytes in = unhex(h);
    auto r = from_msgpack<Method>(ByteView(in));
    if (levels == 1021) EXPECT_TRUE(r.ok()) << r.message();
    else { ASSERT_FALSE(r.ok()); EXPECT_EQ(r.message(), "depth limit exceeded"); }
  }
}

TEST(CodecDirect, Envelope) {
  std::vector<Case> cases = {
      {"81 a66d6574686f64 a450696e67", "Ping"},
      {"82 a66d6574686f64 a74861734e6f6465 a6706172616d73 81 a76e6f64655f6964 a27831",
       R"(HasNode { node_id: "x1" })"},
      // Params first: buffered, then read by the buffered rules.
      {"82 a6706172616d73 81 a76e6f64655f6964 a27831 a66d6574686f64 a74861734e6f6465",
       R"(HasNode { node_id: "x1" })"},
      {"82 a6706172616d73 81 cd0000 a27831 a66d6574686f64 a74861734e6f6465",
       "ERR invalid type: integer `0`, expected field identifier"},
      {"82 a66d6574686f64 07 a6706172616d73 c0", "Ping"},
      // The params record has no positional form, even inside a compact envelope.
      {"92 a74861734e6f6465 91 a27831",
       "ERR invalid type: sequence, expected struct variant Method::HasNode"},
      {"92 a74861734e6f6465 81 00 a27831", R"(HasNode { node_id: "x1" })"},
      {"81 a6706172616d73 80", "ERR missing field `method`"},
      {"81 a66d6574686f64 a74861734e6f6465", "ERR missing field `params`"},
      {"81 a66d6574686f64 a3466f6f",
       "ERR unknown variant `Foo`, expected one of `AddNode`, `HasNode`, `GetNodes`, `StreamRead`, "
       "`TsGapFill`, `BeginTxn`, `StreamDeclare`, `Ping`, `FinanceProbabilityBacktestOverfit`"},
      {"81 a66d6574686f64 63", "ERR invalid value: integer `99`, expected variant index 0 <= i < 9"},
      {"82 a66d6574686f64 a450696e67 a6706172616d73 80",
       "ERR invalid type: map, expected unit variant Method::Ping"},
  };
  for (auto& c : cases) EXPECT_EQ(direct<Method>(c.in), c.want) << c.in;
}

TEST(CodecDirect, NestedRecordsAndEnums) {
  std::vector<Case> plan = {
      {"81 a36f7073 90", "Plan { ops: [] }"},
      {"91 90", "Plan { ops: [] }"},
      {"82 a36f7073 90 a178 01", "Plan { ops: [] }"},
      {"81 00 90", "Plan { ops: [] }"},
      {"81 cd0000 90", "Plan { ops: [] }"},
      {"81 d000 90", "ERR invalid type: integer `0`, expected field identifier"},
      {"92 90 90", "ERR array had incorrect length, expected 1"},
      {"90", "ERR invalid length 0, expected struct Plan with 1 element"},
      {"c400", "ERR invalid length 0, expected struct Plan with 1 element"},
      {"c40105", "ERR invalid type: integer `5`, expected a sequence"},
      {"a178", "ERR invalid type: string \"x\", expected struct Plan"},
      {"c0", "ERR invalid type: unit value, expected struct Plan"},
      {"91 91 81 a45363616e 81 a56c6162656c a14c", R"(Plan { ops: [Scan { label: "L" }] })"},
      {"91 91 81 ac52616e6b4d656e74696f6e73 80", "Plan { ops: [RankMentions] }"},
      {"91 91 ac52616e6b4d656e74696f6e73", "ERR invalid type: unit variant, expected struct variant"},
  };
  for (auto& c : plan) EXPECT_EQ(direct<Plan>(c.in), c.want) << c.in;

  std::vector<Case> grant = {
      {"94 a161 a3416c6c a452656164 a5416c6c6f77",
       R"(Grant { role: "a", resource: All, action: Read, effect: Allow })"},
      {"94 a161 81 a75061747465726e a12a 02 01",
       R"(Grant { role: "a", resource: Pattern("*"), action: Admin, effect: Deny })"},
      {"94 a161 a75061747465726e 02 01", "ERR invalid type: unit variant, expected newtype variant"},
      {"94 a161 81 a3416c6c 05 02 01", "ERR wrong msgpack marker FixPos(5)"},
      {"94 a161 81 a3416c6c c0 02 01", R"(Grant { role: "a", resource: All, action: Admin, effect: Deny })"},
      {"94 a161 a3416c6c a3466f6f a5416c6c6f77",
       "ERR unknown variant `Foo`, expected one of `Read`, `Write`, `Admin`"},
      {"94 a161 a3466f6f 00 00",
       "ERR unknown variant `Foo`, expected one of `All`, `Pattern`, `Label`, `Graph`"},
      {"94 a161 a3416c6c 02 c403466fff",
       "ERR unknown variant `Fo\xEF\xBF\xBD`, expected `Allow` or `Deny`"},
      {"94 a161 a3416c6c 02 a3466fff",
       "ERR string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"94 a161 a3416c6c 02 05", "ERR invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {"94 a161 a3416c6c 02 c0", "ERR invalid type: unit value, expected variant identifier"},
      {"94 a161 a3416c6c 02 80", "ERR array had incorrect length, expected 0"},
      {"94 a161 a3416c6c 02 82 00c0 01c0", "ERR array had incorrect length, expected 2"},
      {"c401 05", "ERR invalid type: integer `5`, expected a string"},
      {"c400", "ERR invalid length 0, expected struct Grant with 4 elements"},
  };
  for (auto& c : grant) EXPECT_EQ(direct<Grant>(c.in), c.want) << c.in;
}

TEST(CodecDirect, ValueKinds) {
  const std::string key = "82 a76e6f64655f6964 a161 b270726f706572746965735f6d73677061636b ";
  std::vector<Case> bytes = {
      {"93 010203", "[1, 2, 3]"},
      {"93 0102cd012c", "ERR invalid value: integer `300`, expected u8"},
      {"93 01 02 ff", "ERR invalid value: integer `-1`, expected u8"},
      {"92 01 c0", "ERR invalid type: unit value, expected u8"},
      {"a3616263", "[97, 98, 99]"},
      {"a1ff", "[255]"},
      {"c0", "ERR invalid type: unit value, expected byte array"},
      {"80", "ERR invalid type: map, expected byte array"},
  };
  for (auto& c : bytes) {
    std::string got = direct<AddNodeParams>(key + c.in);
    std::string want = c.want.rfind("ERR", 0) == 0
                           ? c.want
                           : R"(AddNodeParams { node_id: "a", properties_msgpack: )" + c.want + " }";
    EXPECT_EQ(got, want) << c.in;
  }
  const std::string rank = "81 a452616e6b 81 a57175657279 ";
  std::vector<Case> floats = {
      {"c402 01ff", "[1.0, 255.0]"},
      {"92 cb483d6329f1c35ca5 cb8000000000000000", "[inf, -0.0]"},
      {"93 05 ff ca3fc00000", "[5.0, -1.0, 1.5]"},
      {"80", "ERR invalid type: map, expected a sequence"},
      {"a178", "ERR invalid type: string \"x\", expected a sequence"},
      {"91 a178", "ERR wrong msgpack marker FixStr(1)"},
  };
  for (auto& c : floats) {
    std::string got = direct<Op>(rank + c.in);
    std::string want = c.want.rfind("ERR", 0) == 0 ? c.want : "Rank { query: " + c.want + " }";
    EXPECT_EQ(got, want) << c.in;
  }
}

// ---------------------------------------------------------------- buffered reading

TEST(CodecBuffered, RecordRules) {
  std::vector<Case> text = {
      {"92 a3446f63 a4626f6479", R"(TextSource { node_label: "Doc", field: "body", limit: 0 })"},
      {"91 a3446f63", "ERR invalid length 1, expected struct TextSource with 3 elements"},
      {"90", "ERR invalid length 0, expected struct TextSource with 3 elements"},
      {"81 a56669656c64 05", "ERR invalid type: integer `5`, expected a string"},
      {"a178", "ERR invalid type: string \"x\", expected struct TextSource"},
  };
  for (auto& c : text) EXPECT_EQ(buffered<TextSource>(c.in), c.want) << c.in;
  std::vector<Case> vec = {
      {"93 a161 05 07", "ERR invalid length 3, expected 2 elements in sequence"},
      {"81 00 a158", R"(VectorSource { node_label: "X", limit: 0 })"},
      {"81 cf0000000000000000 a158", R"(VectorSource { node_label: "X", limit: 0 })"},
      {"81 cd0000 a158", "ERR invalid type: integer `0`, expected field identifier"},
      {"81 d000 a158", "ERR invalid type: integer `0`, expected field identifier"},
      {"82 07 919191c0 00 a158", R"(VectorSource { node_label: "X", limit: 0 })"},
      {"81 a96e6f64654c6162656c a158", "ERR missing field `node_label`"},
      {"82 aa6e6f64655f6c6162656c a161 00 a162", "ERR duplicate field `node_label`"},
      {"82 aa6e6f64655f6c6162656c a161 a56c696d6974 ff", "ERR invalid value: integer `-1`, expected usize"},
      {"82 aa6e6f64655f6c6162656c a161 a56c696d6974 cb4000000000000000",
       "ERR invalid type: floating point `2.0`, expected usize"},
      {"82 aa6e6f64655f6c6162656c a161 a56c696d6974 c0", "ERR invalid type: unit value, expected usize"},
      {"81 aa6e6f64655f6c6162656c c4026869", R"(VectorSource { node_label: "hi", limit: 0 })"},
      {"81 aa6e6f64655f6c6162656c c401ff", "ERR invalid value: byte array, expected a string"},
  };
  for (auto& c : vec) EXPECT_EQ(buffered<VectorSource>(c.in), c.want) << c.in;
  std::vector<Case> tx = {
      {"91 a14c",
       R"(TransactionSource { node_label: "L", direction: "out", item_field: None, relation: None, limit: 0 })"},
      {"82 aa6e6f64655f6c6162656c a14c a9646972656374696f6e a2696e",
       R"(TransactionSource { node_label: "L", direction: "in", item_field: None, relation: None, limit: 0 })"},
      {"82 aa6e6f64655f6c6162656c a14c a9646972656374696f6e c0",
       "ERR invalid type: unit value, expected a string"},
      {"82 aa6e6f64655f6c6162656c a14c aa6974656d5f6669656c64 c0",
       R"(TransactionSource { node_label: "L", direction: "out", item_field: None, relation: None, limit: 0 })"},
  };
  for (auto& c : tx) EXPECT_EQ(buffered<TransactionSource>(c.in), c.want) << c.in;
}

TEST(CodecBuffered, EnumsAndParams) {
  const std::string g = "94 a161 a3416c6c a452656164 ";
  std::vector<Case> effect = {
      {"a444656e79", "Deny"},
      {"81 00 c0", "Allow"},
      {"81 a444656e79 80", "Deny"},
      {"81 a444656e79 05", "ERR invalid type: integer `5`, expected unit"},
      {"80", "ERR invalid value: map, expected map with a single key"},
      {"05", "ERR invalid type: integer `5`, expected string or map"},
      {"c403416c6c", "ERR invalid type: byte array, expected string or map"},
      {"81 cd0000 c0", "ERR invalid type: integer `0`, expected variant identifier"},
      {"81 07 c0", "ERR invalid value: integer `7`, expected variant index 0 <= i < 2"},
      {"a3466f6f", "ERR unknown variant `Foo`, expected `Allow` or `Deny`"},
  };
  for (auto& c : effect) {
    std::string got = buffered<Grant>(g + c.in);
    std::string want = c.want.rfind("ERR", 0) == 0
                           ? c.want
                           : R"(Grant { role: "a", resource: All, action: Read, effect: )" + c.want + " }";
    EXPECT_EQ(got, want) << c.in;
  }
  std::vector<Case> method = {
      {"82 a66d6574686f64 a74861734e6f6465 a6706172616d73 81 a76e6f64655f6964 a27831",
       R"(HasNode { node_id: "x1" })"},
      {"82 a66d6574686f64 a74861734e6f6465 a6706172616d73 91 a27831",
       "ERR invalid type: sequence, expected struct variant Method::HasNode"},
      {"82 a66d6574686f64 a74861734e6f6465 a6706172616d73 c0",
       "ERR invalid type: unit value, expected struct variant Method::HasNode"},
      {"82 a66d6574686f64 a450696e67 a6706172616d73 c0", "Ping"},
  };
  for (auto& c : method) EXPECT_EQ(buffered<Method>(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------- JSON and rendering

TEST(CodecJson, RequestValueAndText) {
  Json j = json_of(Method::make_AddNode({"alpha", {0x80}}));
  EXPECT_EQ(to_json_text(j), R"({"method":"AddNode","params":{"node_id":"alpha","properties_msgpack":[128]}})");
  EXPECT_EQ(to_json_text(json_of(Method::make_Ping())), R"({"method":"Ping"})");
  EXPECT_EQ(to_json_text(json_of(Method::make_BeginTxn({}))), R"({"method":"BeginTxn","params":{}})");
  AllKinds a;
  a.h = 0.1f;
  a.i = std::numeric_limits<double>::quiet_NaN();
  a.f = -1;
  a.g = 7;
  a.nested = {{1.0, std::nullopt, -0.0}};
  a.model = FittedModel::make_Empty();
  Json aj = json_of(a);
  auto& o = aj.as_object();
  EXPECT_EQ(to_json_text(o.at("h")), "0.10000000149011612");
  EXPECT_TRUE(o.at("i").is_null());
  EXPECT_EQ(o.at("f").type(), Json::Type::Int);
  EXPECT_EQ(o.at("g").type(), Json::Type::UInt);
  EXPECT_EQ(o.count("om"), 0u);
  EXPECT_TRUE(o.at("o").is_null());
  EXPECT_EQ(to_json_text(o.at("nested")), "[[1.0,null,-0.0]]");
  EXPECT_EQ(to_json_text(o.at("model")), R"({"kind":"Empty"})");
  EXPECT_EQ(to_json_text(o.at("k")), R"("rbf")");
  EXPECT_EQ(o.begin()->first, "a");  // members in byte order
}

TEST(CodecJson, FloatLayouts) {
  struct F { double v; const char* plus; const char* bare; const char* render; };
  F cases[] = {
      {1e16, "1e+16", "1e16", "1e16"},
      {1.5e16, "1.5e+16", "1.5e16", "1.5e16"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
      {0.00001, "0.00001", "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.000001, "1e-6", "1e-6", "1e-6"},
      {1e-7, "1e-7", "1e-7", "1e-7"},
      {12.34, "12.34", "12.34", "12.34"},
      {1.0, "1.0", "1.0", "1.0"},
      {0.0, "0.0", "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0", "-0.0"},
      {2.5e20, "2.5e+20", "2.5e20", "2.5e20"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308",
       "1.7976931348623157e308"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(json_float_text(c.v, true), c.plus) << c.v;
    EXPECT_EQ(json_float_text(c.v, false), c.bare) << c.v;
    EXPECT_EQ(render_float(c.v), c.render) << c.v;
  }
  EXPECT_EQ(render_float(0.1f), "0.1");
  EXPECT_EQ(render_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(json_float_text(std::nan(""), true), "null");
}

TEST(CodecJson, TextParsing) {
  struct Case { std::string in; std::string want; };
  std::vector<Case> cases = {
      {R"({"b":1,"a":2,"a":[3]})", R"({"a":[3],"b":1})"},  // byte order; a repeated key keeps the last
      {"[-5,18446744073709551615,0.5,1e2,null,true]", "[-5,18446744073709551615,0.5,100.0,null,true]"},
      {R"(["\u00e9\n",{"":{}},[[]]])", "[\"\xc3\xa9\\n\",{\"\":{}},[[]]]"},
      {" \"x\" ", R"("x")"},
      {"", "ERR invalid JSON text"},
      {"1 2", "ERR invalid JSON text"},
      {"[1,]", "ERR invalid JSON text"},
      {"1e400", "ERR invalid JSON text"},
      {R"("\ud800")", "ERR invalid JSON text"},
      {"\"\xff\"", "ERR invalid JSON text"},
      {std::string(513, '[') + std::string(513, ']'), "ERR JSON nesting too deep"},
  };
  for (auto& c : cases) {
    auto j = parse_json_text(c.in);
    EXPECT_EQ(j ? to_json_text(*j) : "ERR " + j.message(), c.want) << c.in.substr(0, 40);
  }
  EXPECT_EQ(parse_json_text("-1")->type(), Json::Type::Int);
  EXPECT_EQ(parse_json_text("1")->type(), Json::Type::UInt);
}

// Text of many tiny values costs a JSON node each, far beyond its size; the
// decode budget stops it. A small cap keeps the bodies small here.
TEST(CodecJson, TextOfManyTinyValuesIsRefused) {
  auto repeat = [](std::string_view open, std::string_view item, std::string_view close, std::size_t n) {
    std::string s(open);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += item;
    }
    return s + std::string(close);
  };
  auto numbered_keys = [](std::size_t n) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return s + "}";
  };
  struct SmallCap {
    std::size_t was = decode_budget_cap();
    SmallCap() { set_decode_budget_cap(8u << 20); }
    ~SmallCap() { set_decode_budget_cap(was); }
  };
  auto small = std::make_unique<SmallCap>();
  const std::size_t n = 200'000;
  std::vector<std::string> hostile = {
      repeat("[", "0", "]", n),
      repeat("[", "[]", "]", n),
      repeat("[", "{}", "]", n),
      repeat("[", "\"\"", "]", n),
      repeat("[", "{\"a\":0}", "]", n),
      numbered_keys(n),
      repeat("[", repeat("[", "0", "]", 1000), "]", n / 1000),
  };
  for (auto& body : hostile) {
    auto j = parse_json_text(body);
    ASSERT_FALSE(j.ok()) << body.substr(0, 20);
    EXPECT_EQ(j.message(), "JSON text too large") << body.substr(0, 20);
    EXPECT_EQ(j.code(), ov::ErrorCode::LimitExceeded);
  }
  // Under the same cap, a body whose size is in its texts fits.
  auto big = parse_json_text(repeat("[", "\"" + std::string(1 << 16, 'x') + "\"", "]", 64));
  ASSERT_TRUE(big.ok()) << big.message();
  EXPECT_EQ(big->as_array().size(), 64u);
  small.reset();

  // A request-sized body of ordinary records fits the default budget.
  auto records = parse_json_text(repeat("[", R"({"id":12345,"name":"sensor-a","tags":["x","y"],"v":0.5})", "]", 20'000));
  ASSERT_TRUE(records.ok()) << records.message();
  EXPECT_EQ(records->as_array().size(), 20'000u);
}

TEST(CodecRender, CompactAndAlternate) {
  EXPECT_EQ(debug_text(CepMatcherSpec{}), "CepMatcherSpec { key: None, preds: [] }");
  EXPECT_EQ(debug_text(Method::make_AddNode({"a1", {128}})),
            R"(AddNode { node_id: "a1", properties_msgpack: [128] })");
  EXPECT_EQ(debug_text(Method::make_GetNodes()), "GetNodes");
  EXPECT_EQ(debug_text(ResourceSelector::make_Pattern("r")), R"(Pattern("r"))");
  EXPECT_EQ(debug_text(Method::make_HasNode({"q\"\\\n'"})), R"(HasNode { node_id: "q\"\\\n'" })");
  EXPECT_EQ(debug_text(Method::make_HasNode({"x"}), true), "HasNode {\n    node_id: \"x\",\n}");
  CepNodeSpec within = CepNodeSpec::make_Within({5, CepNodeSpec::make_Sequence({CepMatcherSpec{"k", {}}})});
  EXPECT_EQ(debug_text(within),
            R"(Within { within: 5, pattern: Sequence([CepMatcherSpec { key: Some("k"), preds: [] }]) })");
  EXPECT_EQ(debug_text(JsonPathOp::make_Eq({Json::uint(5)})), "Eq { value: Number(5) }");
  AllKinds a;
  a.p = {"a", 1.0};
  a.m = {{"b", 1}, {"a", 2}};
  a.k = AnomalyKernel::Linear;
  std::string text = debug_text(a);
  EXPECT_NE(text.find(R"(p: ("a", 1.0))"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(m: {"a": 2, "b": 1})"), std::string::npos) << text;
  EXPECT_NE(text.find("k: Linear"), std::string::npos) << text;
  EXPECT_NE(text.find("renamed: 0"), std::string::npos) << text;
  std::string alt = debug_text(a, true);
  EXPECT_NE(alt.find("    p: (\n        \"a\",\n        1.0,\n    ),"), std::string::npos) << alt;
}

TEST(CodecDirect, AliasesAndWireNames) {
  EXPECT_EQ(hex(to_msgpack(AnomalyKernel::Rbf)), "a3726266");
  EXPECT_EQ(direct<AnomalyKernel>("a3524246"), "Rbf");
  EXPECT_EQ(direct<AnomalyKernel>("a3526266"), "ERR unknown variant `Rbf`, expected one of `RBF`, `rbf`, `linear`");
}

TEST(CodecUntagged, ResultPayloadShapes) {
  std::vector<Case> cases = {
      {"05", "Count(5)"},
      {"fb", "Float(-5.0)"},
      {"cb4004000000000000", "Float(2.5)"},
      {"c3", "Bool(true)"},
      {"90", "Ids([])"},
      {"92 a161 a162", R"(Ids(["a", "b"]))"},
      {"92 a161 05", R"(Json(Array [String("a"), Number(5)]))"},
      {"93 010203", "PropertiesMsgpack([1, 2, 3])"},
      {"93 0102cd012c", "Json(Array [Number(1), Number(2), Number(300)])"},
      {"c404 776f7264", R"(String("word"))"},
      {"c402 8100", "PropertiesMsgpack([129, 0])"},
      {"91 92 a161 05", R"(NodeList([("a", Number(5))]))"},
      {"91 93 a161 a162 92 0102", R"(EdgeList([("a", "b", [1, 2])]))"},
      {"92 92 0102 91 03", "Rows([[1, 2], [3]])"},
      {"81 a161 c0", R"(Json(Object {"a": Null}))"},
      {"81 01 c0", "ERR data did not match any variant of untagged enum ResultPayload"},
      {"92 c40101 05", "ERR data did not match any variant of untagged enum ResultPayload"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(direct<ResultPayload>(c.in), c.want) << c.in;
    EXPECT_EQ(buffered<ResultPayload>(c.in), c.want) << c.in;
  }
  EXPECT_EQ(hex(to_msgpack(ResultPayload::make_Raw({1, 2}))), "c4020102");
  EXPECT_EQ(hex(to_msgpack(ResultPayload::make_Count(3))), "03");
  EXPECT_EQ(direct<Response>("83 a26964 a131 a6726573756c74 c0 a56572726f72 c0"),
            R"(Response { id: "1", result: None, error: None })");
  EXPECT_EQ(direct<Response>("83 a26964 a131 a6726573756c74 c3 a56572726f72 c0"),
            R"(Response { id: "1", result: Some(Bool(true)), error: None })");
}

// ---------------------------------------------------------------- log-record frame and record forms

TEST(CodecDirect, StoredRequestShapes) {
  std::vector<Case> cases = {
      {"81 00 a450696e67", "Ping"},
      {"81 00 07", "Ping"},
      {"92 a450696e67 c0", "Ping"},
      {"90", "ERR invalid length 0, expected adjacently tagged enum Method"},
      // The positional form always carries the params, even for a unit variant.
      {"91 a450696e67", "ERR invalid length 1, expected adjacently tagged enum Method"},
      {"93 a450696e67 c0 05", "ERR array had incorrect length, expected 2"},
      // A byte string is an array of small integers: index, then params.
      {"c400", "ERR invalid length 0, expected adjacently tagged enum Method"},
      {"c401 07", "ERR invalid length 1, expected adjacently tagged enum Method"},
      {"c402 0700", "ERR invalid type: integer `0`, expected unit variant Method::Ping"},
      {"c402 0005", "ERR invalid type: integer `5`, expected struct variant Method::AddNode"},
      {"c402 6300", "ERR invalid value: integer `99`, expected variant index 0 <= i < 9"},
      {"81 ff a450696e67",
       R"(ERR invalid type: integer `-1`, expected "method", "params", or other ignored fields)"},
      {"81 d000 a450696e67",
       R"(ERR invalid type: integer `0`, expected "method", "params", or other ignored fields)"},
      {"81 c0 a450696e67", R"(ERR invalid type: unit value, expected "method", "params", or other ignored fields)"},
      {"81 02 a450696e67", "ERR missing field `method`"},
      {"c0", "ERR invalid type: unit value, expected adjacently tagged enum Method"},
      {"a450696e67", "ERR invalid type: string \"Ping\", expected adjacently tagged enum Method"},
  };
  for (auto& c : cases) EXPECT_EQ(direct<Method>(c.in), c.want) << c.in;
}

TEST(CodecForms, PositionalFormNamesTheMissingField) {
  // a required, b optional, c defaulted to 7.
  struct Both { const char* in; std::string direct, buffered; };
  const std::string full = "Presence3 { a: 1, b: None, c: 7 }";
  std::vector<Both> cases = {
      {"81 a161 01", full, full},
      {"81 a162 c0", "ERR missing field `a`", "ERR missing field `a`"},
      {"82 a161 01 a161 02", "ERR duplicate field `a`", "ERR duplicate field `a`"},
      {"92 01 c0", full, full},
      {"93 01 c0 03", "Presence3 { a: 1, b: None, c: 3 }", "Presence3 { a: 1, b: None, c: 3 }"},
      // The array may end before an optional or a defaulted field.
      {"91 01", full, full},
      {"90", "ERR invalid length 0, expected struct Presence3 with 3 elements",
       "ERR invalid length 0, expected struct Presence3 with 3 elements"},
      {"94 01 c0 03 04", "ERR array had incorrect length, expected 3",
       "ERR invalid length 4, expected 3 elements in sequence"},
      {"c401 01", full, "ERR invalid type: byte array, expected struct Presence3"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(direct<Presence3>(c.in), c.direct) << c.in;
    EXPECT_EQ(buffered<Presence3>(c.in), c.buffered) << c.in;
  }
}

TEST(CodecForms, FixedArrays) {
  struct Both { const char* in; std::string direct, buffered; };
  std::vector<Both> cases = {
      {"81 a462626f78 94 00 cb3ff8000000000000 02 ff", "Shapes { bbox: [0.0, 1.5, 2.0, -1.0], pairs: [] }",
       "Shapes { bbox: [0.0, 1.5, 2.0, -1.0], pairs: [] }"},
      {"81 a462626f78 93 00 01 02", "ERR invalid length 3, expected an array of length 4",
       "ERR invalid length 3, expected an array of length 4"},
      {"81 a462626f78 95 00 01 02 03 04", "ERR array had incorrect length, expected 4",
       "ERR invalid length 5, expected 4 elements in sequence"},
      // Bytes read as small integers; those past the length are not looked at.
      {"81 a462626f78 c405 0102030405", "Shapes { bbox: [1.0, 2.0, 3.0, 4.0], pairs: [] }",
       "ERR invalid type: byte array, expected an array of length 4"},
      {"81 a462626f78 c403 010203", "ERR invalid length 3, expected an array of length 4",
       "ERR invalid type: byte array, expected an array of length 4"},
      {"81 a462626f78 a178", "ERR invalid type: string \"x\", expected an array of length 4",
       "ERR invalid type: string \"x\", expected an array of length 4"},
      {"81 a462626f78 94 00 01 a178 03", "ERR wrong msgpack marker FixStr(1)",
       "ERR invalid type: string \"x\", expected f64"},
      {"81 a462626f78 c0", "ERR invalid type: unit value, expected an array of length 4",
       "ERR invalid type: unit value, expected an array of length 4"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 91 92 a161 a162",
       R"(Shapes { bbox: [0.0, 1.0, 2.0, 3.0], pairs: [["a", "b"]] })",
       R"(Shapes { bbox: [0.0, 1.0, 2.0, 3.0], pairs: [["a", "b"]] })"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 91 91 a161",
       "ERR invalid length 1, expected an array of length 2", "ERR invalid length 1, expected an array of length 2"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 91 90",
       "ERR invalid length 0, expected an array of length 2", "ERR invalid length 0, expected an array of length 2"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 91 93 a161 a162 a163", "ERR array had incorrect length, expected 2",
       "ERR invalid length 3, expected 2 elements in sequence"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 91 81 a161 a162",
       "ERR invalid type: map, expected an array of length 2", "ERR invalid type: map, expected an array of length 2"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 91 c400", "ERR invalid length 0, expected an array of length 2",
       "ERR invalid type: byte array, expected an array of length 2"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 91 c401 61", "ERR invalid type: integer `97`, expected a string",
       "ERR invalid type: byte array, expected an array of length 2"},
      {"82 a462626f78 94 00 01 02 03 a57061697273 c400", "Shapes { bbox: [0.0, 1.0, 2.0, 3.0], pairs: [] }",
       "ERR invalid type: byte array, expected a sequence"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(direct<Shapes>(c.in), c.direct) << c.in;
    EXPECT_EQ(buffered<Shapes>(c.in), c.buffered) << c.in;
  }
  Shapes s;
  s.bbox = {1, 2, 3, 4};
  EXPECT_EQ(hex(to_msgpack(s, false)), "9294cb3ff0000000000000cb4000000000000000cb4008000000000000cb401000000000000090");
  EXPECT_EQ(to_json_text(json_of(s)), R"({"bbox":[1.0,2.0,3.0,4.0],"pairs":[]})");
}

TEST(CodecForms, CepMatcherDefaults) {
  struct Both { const char* in; std::string direct, buffered; };
  const std::string none = "CepMatcherSpec { key: None, preds: [] }";
  const std::string order = R"(CepMatcherSpec { key: Some("o"), preds: [] })";
  std::vector<Both> cases = {
      {"80", none, none},
      {"90", none, none},
      {"91 c0", none, none},
      {"c400", none, "ERR invalid type: byte array, expected struct CepMatcherSpec"},
      {"c401 05", "ERR invalid type: integer `5`, expected a string",
       "ERR invalid type: byte array, expected struct CepMatcherSpec"},
      {"81 a36b6579 c0", none, none},
      {"81 a36b6579 a16f", order, order},
      {"91 a16f", order, order},
      {"82 a36b6579 c0 a36b6579 a16f", "ERR duplicate field `key`", "ERR duplicate field `key`"},
      {"81 a57072656473 c0", "ERR invalid type: unit value, expected a sequence",
       "ERR invalid type: unit value, expected a sequence"},
      {"93 a16f 90 01", "ERR array had incorrect length, expected 2",
       "ERR invalid length 3, expected 2 elements in sequence"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(direct<CepMatcherSpec>(c.in), c.direct) << c.in;
    EXPECT_EQ(buffered<CepMatcherSpec>(c.in), c.buffered) << c.in;
  }
  EXPECT_EQ(to_json_text(json_of(CepMatcherSpec{})), R"({"key":null,"preds":[]})");
}

TEST(CodecForms, AcceptedNamesAndTheirList) {
  const std::string list =
      "one of `gaussian_nb`, `gaussiannb`, `gnb`, `mnb`, `multinomial_nb`, `multinomialnb`, `knn`, "
      "`logistic`, `linear_svc`, `linearsvc`, `svc`";
  std::vector<Case> cases = {
      {"a3676e62", "GaussianNb"},
      {"ab676175737369616e5f6e62", "GaussianNb"},
      {"a96c696e65617273766 3", "Svc"},
      {"a3737663", "Svc"},
      {"a3537663", "ERR unknown variant `Svc`, expected " + list},
      {"a0", "ERR unknown variant ``, expected " + list},
  };
  for (auto& c : cases) {
    EXPECT_EQ(direct<ClassifierAlgorithm>(c.in), c.want) << c.in;
    EXPECT_EQ(buffered<ClassifierAlgorithm>(c.in), c.want) << c.in;
  }
  EXPECT_EQ(hex(to_msgpack(ClassifierAlgorithm::GaussianNb)), "aa676175737369616e6e62");
  // Every accepted name of every declared enumeration finds its variant.
  for (std::size_t k = 0; k < kAllTypesCount; ++k) {
    if (kAllTypes[k]->kind != Kind::Enum) continue;
    const EnumDesc& e = *kAllTypes[k]->enm;
    for (std::uint32_t i = 0; i < e.nvariants; ++i) {
      const VariantDesc& vd = e.variants[i];
      std::vector<std::string_view> names{vd.name};
      names.insert(names.end(), vd.aliases, vd.aliases + vd.naliases);
      for (auto n : names) {
        Value v;
        v.type = Value::Type::Str;
        v.s = std::string(n);
        auto got = decode_variant_tag_buffered(v, e);
        ASSERT_TRUE(got.ok()) << e.name << " " << n;
        EXPECT_EQ(*got, i) << e.name << " " << n;
      }
    }
  }
}

TEST(CodecBuffered, AdjacentlyTaggedForms) {
  std::vector<Case> cases = {
      {"82 a46b696e64 a5456d707479 a56d6f64656c c0", "Empty"},
      {"81 a46b696e64 a5456d707479", "Empty"},
      {"82 a46b696e64 81 a5456d707479 c0 a56d6f64656c c0", "Empty"},
      {"82 00 02 01 c0", "ERR invalid type: integer `2`, expected string or map"},
      {"82 a46b696e64 c405456d707479 01 c0", "ERR invalid type: byte array, expected string or map"},
      {"82 a46b696e64 81 a5456d707479 01 01 c0", "ERR invalid type: integer `1`, expected unit"},
      {"82 c3 01 01 c0", R"(ERR invalid type: boolean `true`, expected "kind", "model", or other ignored fields)"},
      {"82 cd0000 01 01 c0", R"(ERR invalid type: integer `0`, expected "kind", "model", or other ignored fields)"},
      {"92 a5456d707479 c0", "Empty"},
      {"92 02 c0", "Empty"},
      {"90", "ERR invalid length 0, expected adjacently tagged enum FittedModel"},
      {"91 a5456d707479", "ERR invalid length 1, expected adjacently tagged enum FittedModel"},
      {"93 a5456d707479 c0 c0", "ERR invalid length 3, expected 2 elements in sequence"},
      {"a5456d707479", "ERR invalid type: string \"Empty\", expected adjacently tagged enum FittedModel"},
  };
  for (auto& c : cases) EXPECT_EQ(buffered<FittedModel>(c.in), c.want) << c.in;
}
