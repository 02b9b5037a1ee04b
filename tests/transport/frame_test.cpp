#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ov/codec/msgpack.hpp"
#include "server/transport/frame.hpp"

namespace tr = ov::server::transport;
using ov::codec::Writer;
using ov::method::Method;

namespace {

tr::Bytes build(const std::function<void(Writer&)>& f) {
  Writer w;
  f(w);
  return w.take();
}

// {id, graph, auth_token} then whatever `rest` writes (rest_entries of them).
tr::Bytes request(std::size_t rest_entries, const std::function<void(Writer&)>& rest) {
  return build([&](Writer& w) {
    w.write_map_header(3 + rest_entries);
    w.write_str("id");
    w.write_uint(7);
    w.write_str("graph");
    w.write_str("g");
    w.write_str("auth_token");
    w.write_str("");
    rest(w);
  });
}

std::string decode_error(const tr::Bytes& b) {
  auto r = tr::decode_request(ov::codec::ByteView(b.data(), b.size()));
  return r.ok() ? std::string("<ok>") : r.message();
}

ov::Result<tr::Request> decode(const tr::Bytes& b) { return tr::decode_request(ov::codec::ByteView(b.data(), b.size())); }

std::string hex(const tr::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace

TEST(DecodeRequest, AcceptedFormsOfTheOperation) {
  struct Case {
    const char* name;
    tr::Bytes body;
    std::uint32_t want;
  };
  std::vector<Case> cases = {
      {"name", request(1, [](Writer& w) { w.write_str("method"); w.write_str("Ping"); }), Method::kPing},
      {"index map", request(1, [](Writer& w) {
         w.write_str("method");
         w.write_map_header(1);
         w.write_uint(127);
         w.write_nil();
       }), Method::kPing},
      {"name map, empty map value", request(1, [](Writer& w) {
         w.write_str("method");
         w.write_map_header(1);
         w.write_str("Ping");
         w.write_map_header(0);
       }), Method::kPing},
      {"nil params for a unit method", request(2, [](Writer& w) {
         w.write_str("method"); w.write_str("Health");
         w.write_str("params"); w.write_nil();
       }), Method::kHealth},
      {"params before method", request(2, [](Writer& w) {
         w.write_str("params");
         w.write_map_header(1); w.write_str("node_id"); w.write_str("a");
         w.write_str("method"); w.write_str("GetNodeProperties");
       }), Method::kGetNodeProperties},
      {"extra and integer keys ignored", request(3, [](Writer& w) {
         w.write_str("trace"); w.write_array_header(2); w.write_uint(1); w.write_uint(2);
         w.write_uint(0); w.write_str("ignored");
         w.write_str("method"); w.write_str("Ping");
       }), Method::kPing},
  };
  for (const auto& c : cases) {
    auto r = decode(c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r.value().method.index(), c.want) << c.name;
    EXPECT_EQ(r.value().id, 7u) << c.name;
    EXPECT_EQ(r.value().graph, "g") << c.name;
  }
}

TEST(DecodeRequest, FieldsAsByteStringsAndAgent) {
  auto body = build([](Writer& w) {
    w.write_map_header(5);
    w.write_bin(std::string_view("id"));
    w.write_uint(1ull << 40);
    w.write_bin(std::string_view("graph"));
    w.write_bin(std::string_view("gg"));
    w.write_str("auth_token");
    w.write_str("tok");
    w.write_str("agent_id");
    w.write_str("agent-1");
    w.write_bin(std::string_view("method"));
    w.write_str("Ping");
  });
  auto r = decode(body);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value().id, 1ull << 40);
  EXPECT_EQ(r.value().graph, "gg");
  EXPECT_EQ(r.value().auth_token, "tok");
  EXPECT_EQ(r.value().agent_id, std::optional<std::string>("agent-1"));

  auto nil_agent = request(2, [](Writer& w) {
    w.write_str("agent_id"); w.write_nil();
    w.write_str("method"); w.write_str("Ping");
  });
  ASSERT_TRUE(decode(nil_agent).ok());
  EXPECT_FALSE(decode(nil_agent).value().agent_id.has_value());
}

TEST(DecodeRequest, ErrorTexts) {
  struct Case {
    const char* name;
    tr::Bytes body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty body", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"missing params", request(1, [](Writer& w) { w.write_str("method"); w.write_str("AddNode"); }),
       "missing field `params`"},
      {"missing method", request(0, [](Writer&) {}), "missing field `method`"},
      {"missing graph", build([](Writer& w) {
         w.write_map_header(2); w.write_str("id"); w.write_uint(3);
         w.write_str("method"); w.write_str("Ping");
       }), "missing field `graph`"},
      {"duplicate id", build([](Writer& w) {
         w.write_map_header(2); w.write_str("id"); w.write_uint(3); w.write_str("id"); w.write_uint(4);
       }), "duplicate field `id`"},
      {"duplicate method", request(2, [](Writer& w) {
         w.write_str("method"); w.write_str("Ping"); w.write_str("method"); w.write_str("Ping");
       }), "duplicate field `method`"},
      {"depth", build([](Writer& w) {
         w.write_map_header(1); w.write_str("x");
         for (int i = 0; i < 1100; ++i) w.write_array_header(1);
         w.write_nil();
       }), "depth limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.body), c.want) << c.name;

  // Texts whose type descriptions belong to the codec: check their shape.
  struct Prefix {
    const char* name;
    tr::Bytes body;
    std::string starts;
    std::string contains;
  };
  std::vector<Prefix> prefixes = {
      {"wrong case", request(1, [](Writer& w) { w.write_str("method"); w.write_str("ping"); }),
       "unknown variant `ping`, expected", "`Ping`"},
      {"integer method", request(1, [](Writer& w) { w.write_str("method"); w.write_uint(0); }), "invalid type:",
       "expected string or map"},
      {"index out of range", request(1, [](Writer& w) {
         w.write_str("method"); w.write_map_header(1);
         const std::uint8_t u64_351[] = {0xcf, 0, 0, 0, 0, 0, 0, 0x01, 0x5f};
         w.write_raw(u64_351);
         w.write_nil();
       }), "invalid value:", "variant index 0 <= i < 351"},
      {"uint16 index", request(1, [](Writer& w) {
         w.write_str("method"); w.write_map_header(1); w.write_uint(300); w.write_nil();
       }), "invalid type:", "expected variant identifier"},
      {"unit with a value", request(1, [](Writer& w) {
         w.write_str("method"); w.write_map_header(1); w.write_str("Ping"); w.write_uint(1);
       }), "invalid type:", "expected unit"},
      {"two-entry map", request(1, [](Writer& w) {
         w.write_str("method"); w.write_map_header(2);
         w.write_str("Ping"); w.write_nil(); w.write_str("Health"); w.write_nil();
       }), "invalid value:", "map with a single key"},
      {"params for a unit method", request(2, [](Writer& w) {
         w.write_str("method"); w.write_str("Ping"); w.write_str("params"); w.write_uint(5);
       }), "invalid type:", ""},
      {"params not a map", request(2, [](Writer& w) {
         w.write_str("method"); w.write_str("GetNodeProperties"); w.write_str("params"); w.write_uint(5);
       }), "invalid type:", ""},
      {"array key", build([](Writer& w) { w.write_map_header(1); w.write_array_header(0); w.write_nil(); }),
       "invalid type:", "field identifier"},
      {"not a map", build([](Writer& w) { w.write_array_header(0); }), "invalid type:", "struct Request"},
      {"negative id", build([](Writer& w) { w.write_map_header(1); w.write_str("id"); w.write_int(-1); }),
       "invalid value:", "u64"},
      {"nil graph", build([](Writer& w) {
         w.write_map_header(2); w.write_str("id"); w.write_uint(1); w.write_str("graph"); w.write_nil();
       }), "invalid type:", ""},
  };
  for (const auto& c : prefixes) {
    std::string e = decode_error(c.body);
    EXPECT_EQ(e.rfind(c.starts, 0), 0u) << c.name << ": " << e;
    EXPECT_NE(e.find(c.contains), std::string::npos) << c.name << ": " << e;
  }
}

TEST(DecodeRequest, TrailingBytesAfterTheValueAreIgnored) {
  auto body = request(1, [](Writer& w) { w.write_str("method"); w.write_str("Ping"); });
  body.push_back(0xc1);
  body.push_back(0x00);
  EXPECT_TRUE(decode(body).ok());
}

TEST(EncodeResponse, LayoutOfReplies) {
  auto frame = tr::encode_response_frame(tr::Response::ok(7, std::string("pong")));
  // 4-byte length, then {"id": 7, "result": "pong"}.
  EXPECT_EQ(hex(frame), "00000011" "82" "a26964" "07" "a6726573756c74" "a4706f6e67");

  auto err = tr::encode_response(tr::Response::fail(0, "x"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(hex(err.value()), "82a2696400a56572726f72a178");

  tr::Json::Object o;
  o["b"] = tr::Json::uint(1);
  o["a"] = tr::Json::uint(2);
  auto obj = tr::encode_response(tr::Response::ok(1ull << 33, tr::Json::object(o)));
  ASSERT_TRUE(obj.ok());
  // id as uint64, object keys in byte order: a first.
  EXPECT_EQ(hex(obj.value()), "82a26964cf0000000200000000a6726573756c7482a16102a16201");

  auto bin = tr::encode_response(tr::Response::ok(2, tr::Bytes{0x81, 0xa1, 0x6b, 0x01}));
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(hex(bin.value()), "82a2696402a6726573756c74c40481a16b01");

  auto nil = tr::encode_response(tr::Response::ok(2, tr::Json::null()));
  ASSERT_TRUE(nil.ok());
  EXPECT_EQ(hex(nil.value()), "82a2696402a6726573756c74c0");
}
