// ObserveScreen over the native protocol: one frame in, its graph records out.
#include <gtest/gtest.h>

#include <string>

#include "blackbox_client.hpp"
#include "ov/codec/json.hpp"

using ov::codec::Writer;
using transport_test::Conn;
using transport_test::loopback;
using transport_test::Reply;
using transport_test::request;
using Bytes = std::vector<std::uint8_t>;

namespace {

// {"obs_msgpack": bin(frame)} around a frame written by `frame`.
std::function<void(Writer&)> screen_params(const std::function<void(Writer&)>& frame) {
  return [frame](Writer& w) {
    Writer inner;
    frame(inner);
    w.write_map_header(1);
    w.write_str("obs_msgpack");
    w.write_bin(ov::codec::ByteView(inner.bytes()));
  };
}

ov::codec::Json result_json(const Reply& r) {
  EXPECT_TRUE(r.result) << r.error.value_or("");
  if (!r.result) return {};
  ov::codec::Reader rd(ov::codec::ByteView(*r.result));
  auto j = ov::codec::read_json(rd);
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : ov::codec::Json();
}

TEST(ObserveScreen, FrameRecordsOverTheNativeProtocol) {
  const std::uint16_t port = ov::testing::free_loopback_port();
  ov::testing::ServerProcess p(transport_test::loopback_options(port));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  ASSERT_TRUE(c.ok());

  auto element = [](Writer& w, const char* role, std::int64_t x) {
    w.write_map_header(6);
    for (auto [k, v] : {std::pair{"role", role}, {"name", "n"}}) {
      w.write_str(k);
      w.write_str(v);
    }
    w.write_str("x");
    w.write_int(x);
    for (const char* k : {"y", "w", "h"}) {
      w.write_str(k);
      w.write_int(1);
    }
  };
  const Reply r = c.call(request(3, "g", "", "ObserveScreen", screen_params([&](Writer& w) {
                                   w.write_map_header(6);
                                   w.write_str("session_id");
                                   w.write_str("s1");
                                   w.write_str("frame_seq");
                                   w.write_uint(7);
                                   w.write_str("prev_frame_id");
                                   w.write_str("");
                                   w.write_str("prev_hash");
                                   w.write_uint(0);
                                   w.write_str("png");
                                   w.write_bin(ov::codec::ByteView());
                                   w.write_str("elements");
                                   w.write_array_header(2);
                                   element(w, "button", -5);
                                   element(w, "text", 4);
                                 })));
  ASSERT_FALSE(r.error) << *r.error;
  const ov::codec::Json j = result_json(r);
  const auto& o = j.as_object();
  EXPECT_EQ(o.at("hash").as_uint(), 14695981039346656037ull);
  EXPECT_EQ(o.at("width").as_uint(), 0u);
  EXPECT_EQ(o.at("height").as_uint(), 0u);
  EXPECT_TRUE(o.at("changed").as_bool());
  EXPECT_EQ(o.at("frame_id").as_string(), "screenobservation:s1:7");
  EXPECT_EQ(o.at("element_count").as_uint(), 2u);
  std::vector<std::string> ids;
  for (const auto& n : o.at("nodes").as_array()) ids.push_back(n.as_object().at("node_id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"computerusesession:s1", "screenobservation:s1:7",
                                           "screenobservation:s1:7:el-0", "screenobservation:s1:7:el-1"}));
  EXPECT_EQ(o.at("nodes").as_array()[2].as_object().at("properties").as_object().at("x").as_string(), "-5");
  EXPECT_EQ(o.at("edges").as_array().size(), 3u);

  const Reply bad = c.call(request(4, "g", "", "ObserveScreen", screen_params([](Writer& w) { w.write_str("x"); })));
  EXPECT_EQ(bad.error, "Invalid obs_msgpack: invalid type: string \"x\", expected struct Wire");
  const Reply cut = c.call(request(5, "g", "", "ObserveScreen", screen_params([](Writer& w) {
                                     w.write_map_header(1);
                                     w.write_str("session_id");
                                   })));
  EXPECT_EQ(cut.error, "Invalid obs_msgpack: IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
