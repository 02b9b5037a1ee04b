// Reading native-protocol replies in tests: {id, result | error}, with the
// result kept as its raw MessagePack bytes.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ov/codec/msgpack.hpp"

namespace transport_test {

struct Reply {
  std::uint64_t id = 0;
  std::optional<std::vector<std::uint8_t>> result;
  std::optional<std::string> error;
  bool eof = false;
};

inline Reply parse_reply(const std::vector<std::uint8_t>& body) {
  Reply r;
  ov::codec::Reader rd(ov::codec::ByteView(body.data(), body.size()));
  auto n = rd.read_map_header().value();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string key(rd.read_str().value());
    if (key == "id") {
      r.id = rd.read_uint().value();
    } else if (key == "error") {
      r.error = std::string(rd.read_str().value());
    } else {
      std::size_t start = rd.position();
      EXPECT_TRUE(rd.skip().ok());
      r.result = std::vector<std::uint8_t>(body.begin() + start, body.begin() + rd.position());
    }
  }
  return r;
}

}  // namespace transport_test
