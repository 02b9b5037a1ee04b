#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ov/compute/graph_input.hpp"
#include "ov/compute/props.hpp"

namespace ov::compute::testing {

using ov::types::Value;

inline Bytes mp(const Value& v) { return encode_msgpack_value(v).value(); }
inline Bytes mp_map(std::initializer_list<std::pair<const std::string, Value>> kv) {
  return mp(Value(ov::types::Object(kv)));
}
inline Value arr(std::initializer_list<double> xs) {
  ov::types::Array a;
  for (double x : xs) a.push_back(Value::f64(x));
  return Value(std::move(a));
}

// Nodes are added in list order (so their indexes follow it), then edges.
inline GraphInput make_graph(const std::vector<std::string>& nodes,
                             const std::vector<std::pair<std::string, std::string>>& edges) {
  GraphInput g;
  for (const auto& n : nodes) g.add_node(n, mp_map({}));
  for (const auto& [s, t] : edges) g.add_edge(s, t, mp_map({}));
  return g;
}

}  // namespace ov::compute::testing
