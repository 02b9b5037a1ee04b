// Value <-> ov::codec::Json, and the bridge through which record
// definitions carry a Value field (declared `extern Value` in a .ovdef).
// Both types keep the same three number kinds and ordered object keys, so
// the conversion is exact both ways.
#pragma once

#include <utility>

#include "ov/codec/json.hpp"
#include "ov/codec/schema.hpp"
#include "ov/types/value.hpp"

namespace ov::types {

inline Value value_from_json(const ov::codec::Json& j) {
  using T = ov::codec::Json::Type;
  switch (j.type()) {
    case T::Null: return Value();
    case T::Bool: return Value(j.as_bool());
    case T::UInt: return Value::u64(j.as_uint());
    case T::Int: return Value::i64(j.as_int());
    case T::Float: return Value::f64(j.as_float());
    case T::String: return Value(j.as_string());
    case T::Array: {
      Array a;
      a.reserve(j.as_array().size());
      for (const auto& e : j.as_array()) a.push_back(value_from_json(e));
      return Value(std::move(a));
    }
    case T::Object: {
      Object o;
      for (const auto& [k, e] : j.as_object()) o.emplace_hint(o.end(), k, value_from_json(e));
      return Value(std::move(o));
    }
  }
  return Value();
}

inline ov::codec::Json json_from_value(const Value& v) {
  using J = ov::codec::Json;
  switch (v.kind()) {
    case Value::Kind::Null: return J();
    case Value::Kind::Bool: return J::boolean(v.as_bool());
    case Value::Kind::UInt: return J::uint(v.as_uint());
    case Value::Kind::Int: return J::integer(v.as_int());
    case Value::Kind::Float: return J::number(v.as_float());
    case Value::Kind::String: return J::string(v.as_string());
    case Value::Kind::Array: {
      J::Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(json_from_value(e));
      return J::array(std::move(a));
    }
    case Value::Kind::Object: {
      J::Object o;
      for (const auto& [k, e] : v.as_object()) o.emplace_hint(o.end(), k, json_from_value(e));
      return J::object(std::move(o));
    }
  }
  return J();
}

inline constexpr ov::codec::JsonBridge kValueJsonBridge{
    [](const void* p) { return json_from_value(*static_cast<const Value*>(p)); },
    [](ov::codec::Json&& j, void* p) { *static_cast<Value*>(p) = value_from_json(j); },
};

}  // namespace ov::types
