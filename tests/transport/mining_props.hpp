// Node and edge properties for the mining tests: a JSON object as the
// MessagePack map the graph stores.
#pragma once

#include "ov/codec/json.hpp"

namespace mining_test {

inline ov::codec::Bytes props(const ov::codec::Json::Object& o) {
  ov::codec::Writer w;
  ov::codec::write_json(w, ov::codec::Json::object(o));
  return w.take();
}

}  // namespace mining_test
