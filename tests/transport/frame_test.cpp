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

// The request road reads "method" and "params" from buffered values, with
// the buffered rules' texts (integer widths of keys, strings never read as
// numbers, byte strings never read as names).
TEST(DecodeRequest, BufferedRoadTexts) {
  const std::string names_start = "one of `AddNode`, `RemoveNode`, `HasNode`, ";
  struct Case {
    const char* name;
    tr::Bytes body;
    std::string want;
  };
  const std::uint8_t u16_zero[] = {0xcd, 0x00, 0x00};
  const std::uint8_t bad_utf8[] = {0xa2, 0xff, 0xfe};
  std::vector<Case> cases = {
      {"uint16 field index", request(2, [&](Writer& w) {
         w.write_str("method"); w.write_str("GetNodeProperties");
         w.write_str("params"); w.write_map_header(1); w.write_raw(u16_zero); w.write_str("a");
       }), "invalid type: integer `0`, expected field identifier"},
      {"text for a number", request(2, [](Writer& w) {
         w.write_str("method"); w.write_str("PublishEx");
         w.write_str("params"); w.write_map_header(1); w.write_str("now_ms"); w.write_str("5");
       }), "invalid type: string \"5\", expected u64"},
      {"method text not UTF-8", request(1, [&](Writer& w) { w.write_str("method"); w.write_raw(bad_utf8); }),
       "invalid type: byte array, expected string or map"},
      {"method as bytes", request(1, [](Writer& w) { w.write_str("method"); w.write_bin(std::string_view("Ping")); }),
       "invalid type: byte array, expected string or map"},
      {"method as integer", request(1, [](Writer& w) { w.write_str("method"); w.write_uint(127); }),
       "invalid type: integer `127`, expected string or map"},
      {"uint16 variant index", request(1, [](Writer& w) {
         w.write_str("method"); w.write_map_header(1);
         const std::uint8_t u16_127[] = {0xcd, 0x00, 0x7f};
         w.write_raw(u16_127); w.write_nil();
       }), "invalid type: integer `127`, expected variant identifier"},
      {"empty map params of a unit method", request(2, [](Writer& w) {
         w.write_str("method"); w.write_str("Ping"); w.write_str("params"); w.write_map_header(0);
       }), "invalid type: map, expected unit variant Method::Ping"},
      {"params as a sequence", request(2, [](Writer& w) {
         w.write_str("method"); w.write_str("AddNode"); w.write_str("params"); w.write_array_header(0);
       }), "invalid type: sequence, expected struct variant Method::AddNode"},
      {"params twice after a full decode", request(3, [](Writer& w) {
         w.write_str("method"); w.write_str("Ping"); w.write_str("params"); w.write_nil();
         w.write_str("params"); w.write_nil();
       }), "duplicate field `params`"},
      {"params then params", request(2, [](Writer& w) {
         w.write_str("params"); w.write_nil(); w.write_str("params"); w.write_nil();
       }), "duplicate field `params`"},
      {"params alone", request(1, [](Writer& w) { w.write_str("params"); w.write_nil(); }),
       "missing field `method`"},
      {"missing id wins over an unknown name", build([](Writer& w) {
         w.write_map_header(3); w.write_str("graph"); w.write_str("g"); w.write_str("auth_token"); w.write_str("");
         w.write_str("method"); w.write_str("Nope");
       }), "missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.body), c.want) << c.name;

  // A byte-string name that matches nothing is shown with U+FFFD, never raw.
  auto bad_name = request(1, [](Writer& w) {
    w.write_str("method"); w.write_map_header(1);
    const std::uint8_t name[] = {0xff, 0x41};
    w.write_bin(ov::codec::ByteView(name, 2)); w.write_nil();
  });
  EXPECT_EQ(decode_error(bad_name).rfind("unknown variant `\xEF\xBF\xBD" "A`, expected " + names_start, 0), 0u)
      << decode_error(bad_name);
  auto last = decode_error(request(1, [](Writer& w) { w.write_str("method"); w.write_str("x"); }));
  EXPECT_EQ(last.substr(last.size() - 17), ", `MineCommunity`") << last;

  // Names are found whatever their position: the first, a middle and the last.
  for (const char* n : {"AddNode", "DoxalStatus", "DropNamedGraph", "MineCommunity", "Sql"}) {
    auto r = decode(request(1, [&](Writer& w) {
      w.write_str("method");
      w.write_map_header(1);
      w.write_str(n);
      w.write_nil();
    }));
    if (ov::method::is_unit_method(*ov::method::method_index(n))) {
      ASSERT_TRUE(r.ok()) << n << ": " << r.message();
      EXPECT_EQ(ov::method::method_name(r.value().method.index()), n);
    } else {
      EXPECT_EQ(r.message(), "missing field `params`") << n;
    }
  }
}

TEST(DecodeRequest, WhatADecodeBuildsIsBounded) {
  // 200,000 nils in a JSON field: 200 KB of input, ~27 MB of JSON nodes.
  auto body = request(2, [](Writer& w) {
    w.write_str("method"); w.write_str("GraphQl");
    w.write_str("params"); w.write_map_header(2);
    w.write_str("query"); w.write_str("{ a }");
    w.write_str("variables"); w.write_array_header(200000);
    for (int i = 0; i < 200000; ++i) w.write_nil();
  });
  const std::size_t cap = ov::codec::decode_budget_cap();
  ov::codec::set_decode_budget_cap(8u << 20);
  EXPECT_EQ(decode_error(body), "request too large to decode");
  ov::codec::set_decode_budget_cap(cap);
  EXPECT_EQ(decode_error(body), "<ok>");

  // An error reply never carries invalid UTF-8.
  auto err = tr::encode_response(tr::Response::fail(0, "bad \xff name"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(hex(err.value()), "82a2696400a56572726f72ac626164" "20efbfbd" "206e616d65");
}

TEST(EncodeRequest, GoldenBytesForPeers) {
  auto text = [](std::string_view s) {
    std::string h;
    for (unsigned char c : s) {
      static const char* d = "0123456789abcdef";
      h += d[c >> 4];
      h += d[c & 15];
    }
    return h;
  };
  tr::Request ping;
  ping.id = 1;
  ping.graph = "g";
  ping.method = Method::make_Ping();
  auto p = tr::encode_request(ping);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(hex(*p), "84" "a2" + text("id") + "01" "a5" + text("graph") + "a1" + text("g") + "aa" + text("auth_token") +
                         "a0" "a6" + text("method") + "a4" + text("Ping"));

  tr::Request has = ping;
  has.id = 200;
  has.agent_id = "x";
  has.method = Method::make_HasNode(ov::method::HasNodeParams{.node_id = "a1"});
  auto h = tr::encode_request(has);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(hex(*h), "86" "a2" + text("id") + "ccc8" "a5" + text("graph") + "a1" + text("g") + "aa" +
                         text("auth_token") + "a0" "a8" + text("agent_id") + "a1" + text("x") + "a6" + text("method") +
                         "a7" + text("HasNode") + "a6" + text("params") + "81" "a7" + text("node_id") + "a2" +
                         text("a1"));

  tr::Request longest = ping;
  longest.method = Method::make_FinanceProbabilityBacktestOverfit({});
  auto l = tr::encode_request(longest);
  ASSERT_TRUE(l.ok());
  EXPECT_NE(hex(*l).find("a6" + text("method") + "d921" + text("FinanceProbabilityBacktestOverfit")),
            std::string::npos);

  // What a peer sends, the transport reads back as the same request.
  for (const tr::Request* r : {&ping, &has, &longest}) {
    auto body = tr::encode_request(*r);
    auto back = decode(*body);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->id, r->id);
    EXPECT_EQ(back->agent_id, r->agent_id);
    EXPECT_TRUE(back->method == r->method);
  }
}
