#include "ov/types/value.hpp"

#include <cmath>

#include "ov/codec/json.hpp"
#include "ov/util/float_text.hpp"

namespace ov::types {

std::optional<double> Value::number_f64() const {
  switch (kind()) {
    case Kind::UInt: return double(as_uint());
    case Kind::Int: return double(as_int());
    case Kind::Float: return as_float();
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  K ka = a.kind(), kb = b.kind();
  if (a.is_integer() && b.is_integer()) {
    if (ka == kb) return ka == K::UInt ? a.as_uint() == b.as_uint() : a.as_int() == b.as_int();
    // Mixed: only equal when the signed one is non-negative.
    std::int64_t s = ka == K::Int ? a.as_int() : b.as_int();
    std::uint64_t u = ka == K::UInt ? a.as_uint() : b.as_uint();
    return s >= 0 && std::uint64_t(s) == u;
  }
  if (ka != kb) return false;
  switch (ka) {
    case K::Null: return true;
    case K::Bool: return a.as_bool() == b.as_bool();
    case K::Float: return a.as_float() == b.as_float();
    case K::String: return a.as_string() == b.as_string();
    case K::Array: return a.as_array() == b.as_array();
    case K::Object: return a.as_object() == b.as_object();
    default: return false;
  }
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Finite values use the reply-value JSON layout (signed exponent).
  return ov::codec::json_float_text(v, /*plus_exponent=*/true);
}

namespace {

void json_string(std::string& out, std::string_view s) { ov::codec::append_json_string(out, s); }

void json_write(std::string& out, const Value& v, bool plus_exponent) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; break;
    case K::Bool: out += v.as_bool() ? "true" : "false"; break;
    case K::UInt: out += std::to_string(v.as_uint()); break;
    case K::Int: out += std::to_string(v.as_int()); break;
    case K::Float:
      if (std::isfinite(v.as_float())) out += ov::codec::json_float_text(v.as_float(), plus_exponent);
      else out += "null";
      break;
    case K::String: json_string(out, v.as_string()); break;
    case K::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        json_write(out, e, plus_exponent);
      }
      out += ']';
      break;
    }
    case K::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        json_write(out, e, plus_exponent);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string to_json_text(const Value& v, bool plus_exponent) {
  std::string out;
  json_write(out, v, plus_exponent);
  return out;
}

}  // namespace ov::types
