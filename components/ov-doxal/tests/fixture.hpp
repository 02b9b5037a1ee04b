// Small graphs written as JSON property maps, for the belief tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/doxal/belief_index.hpp"

namespace doxal_test {

inline ov::types::Value to_value(const nlohmann::json& j) {
  using ov::types::Value;
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value::u64(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return Value::i64(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value::f64(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ov::types::Array a;
      for (const auto& e : j) a.push_back(to_value(e));
      return Value(std::move(a));
    }
    default: {
      ov::types::Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace(it.key(), to_value(it.value()));
      return Value(std::move(o));
    }
  }
}

inline ov::types::Value json(std::string_view text) { return to_value(nlohmann::json::parse(text)); }

inline ov::core::Bytes mp(std::string_view text) { return ov::core::encode_value(json(text)).value(); }

struct Graph {
  ov::core::GraphView view;
  Graph& node(const std::string& id, std::string_view props = "{}") {
    view.view_add_node(id, mp(props));
    return *this;
  }
  Graph& raw_node(const std::string& id, ov::core::Bytes bytes) {
    view.view_add_node(id, std::move(bytes));
    return *this;
  }
  // Edge with the given relationship type; both ends are created when missing.
  Graph& edge(const std::string& s, const std::string& t, const std::string& rel) {
    if (!view.view_has_node(s)) node(s);
    if (!view.view_has_node(t)) node(t);
    nlohmann::json j = {{"relationship_type", rel}};
    view.view_add_edge(s, t, mp(j.dump()));
    return *this;
  }
  ov::doxal::BeliefIndex index() const { return ov::doxal::provenance_from_properties(view); }
};

}  // namespace doxal_test
