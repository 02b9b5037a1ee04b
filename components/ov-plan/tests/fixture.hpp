// A small graph fixture for the operator tests.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ov/core/value_codec.hpp"
#include "ov/plan/exec.hpp"

namespace ov::plan::test {

using ov::types::Object;
using ov::types::Value;

inline ov::codec::Bytes props(Object o) { return *ov::core::encode_value(Value(std::move(o))); }

struct Fixture {
  ov::core::GraphView view;
  ov::core::SemanticStore store;
  PlanCtx ctx;

  Fixture() {
    ctx.graph = &view;
    ctx.embeddings = &store;
  }
  void node(const std::string& id, Object o) { view.view_add_node(id, props(std::move(o))); }
  void edge(const std::string& a, const std::string& b, const std::string& type) {
    view.view_add_edge(a, b, props({{"type", Value(type)}}));
  }
  void edge_props(const std::string& a, const std::string& b, Object o) { view.view_add_edge(a, b, props(std::move(o))); }
};

inline Rows rows_of(std::vector<std::string> ids) { return ids_to_rows(ids); }

inline std::string ids_text(const Rows& rows) {
  std::string s;
  for (auto& r : rows) {
    if (!s.empty()) s += ",";
    s += r.id;
  }
  return s;
}
inline std::string sorted_ids(Rows rows) {
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.id < b.id; });
  return ids_text(rows);
}

}  // namespace ov::plan::test
