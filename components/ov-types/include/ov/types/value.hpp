// JSON-like value: null, bool, three distinct number kinds, text, array and
// a map whose keys are kept in ascending byte order. Property maps of graph
// nodes decode into this type; an integer never equals a float.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ov::types {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  explicit Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(types::Array a) : v_(std::move(a)) {}
  Value(types::Object o) : v_(std::move(o)) {}

  static Value u64(std::uint64_t v) { Value x; x.v_ = v; return x; }
  // Non-negative values are stored as unsigned, so each integer has one kind.
  static Value i64(std::int64_t v) {
    Value x;
    if (v >= 0) x.v_ = std::uint64_t(v); else x.v_ = v;
    return x;
  }
  static Value f64(double v) { Value x; x.v_ = v; return x; }
  static Value boolean(bool b) { return Value(b); }

  Kind kind() const { return Kind(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_integer() const { return is_uint() || is_int(); }
  bool is_number() const { return is_uint() || is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const types::Array& as_array() const { return std::get<types::Array>(v_); }
  types::Array& as_array() { return std::get<types::Array>(v_); }
  const types::Object& as_object() const { return std::get<types::Object>(v_); }
  types::Object& as_object() { return std::get<types::Object>(v_); }

  // Any of the three number kinds as a 64-bit float; nullopt otherwise.
  std::optional<double> number_f64() const;
  // Member of an object, nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  // Same kind and same value; unsigned and signed integers of one value
  // are equal, an integer and a float never are.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               types::Array, types::Object>
      v_;
};

// Text of a float as the system prints it: shortest round-trip digits, plain
// notation with a trailing ".0" for whole values when the decimal exponent
// lies in [-5, 15], else "1e+16" / "1.5e-7" style exponent notation.
std::string float_text(double v);

// Compact JSON (no white space, object keys in map order). Floats take the
// layout of float_text; without plus_exponent the exponent carries no "+"
// ("1e16"), the form of stored records and SQL values.
std::string to_json_text(const Value& v, bool plus_exponent = true);

}  // namespace ov::types
