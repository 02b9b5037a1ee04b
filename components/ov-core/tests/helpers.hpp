#pragma once
#include <gtest/gtest.h>

#include <string>

#include "ov/core/graph.hpp"
#include "ov/util/hex.hpp"

namespace ovt {
using namespace ov::core;
using ov::types::Value;
using ov::types::Object;
using ov::types::Array;

inline Bytes enc(const Object& o) { return *encode_value(Value(o)); }
inline Bytes raw(std::initializer_list<int> b) {
  Bytes out;
  for (int x : b) out.push_back(std::uint8_t(x));
  return out;
}
inline std::string hex(const Bytes& b) {
  return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
inline Bytes unhex(std::string_view h) {
  auto s = ov::util::from_hex(h);
  return Bytes(s->begin(), s->end());
}
inline Object props_of(const DoxalGraph& g, std::string_view id) {
  auto b = g.get_node_properties(id);
  if (!b) return {};
  auto m = decode_map(*b);
  return m ? *m : Object{};
}
inline double num(const Object& m, const char* k) { return *m.at(k).number_f64(); }
}  // namespace ovt
