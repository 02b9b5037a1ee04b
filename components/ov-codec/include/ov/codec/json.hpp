// JSON value (objects keep their members in ascending byte order of the
// names; numbers keep three kinds) and its text and MessagePack forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ov/codec/msgpack.hpp"

namespace ov::codec {

class Json {
 public:
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;  // byte order of names

  Json() = default;
  static Json null() { return Json(); }
  static Json boolean(bool b) { Json j; j.t_ = Type::Bool; j.b_ = b; return j; }
  // Integers: 0 and above are of the unsigned kind, below 0 of the negative.
  static Json uint(std::uint64_t u) { Json j; j.t_ = Type::UInt; j.u_ = u; return j; }
  static Json integer(std::int64_t i) {
    if (i >= 0) return uint(std::uint64_t(i));
    Json j; j.t_ = Type::Int; j.i_ = i; return j;
  }
  // Non-finite floats have no JSON form and become null.
  static Json number(double f);
  static Json string(std::string s) { Json j; j.t_ = Type::String; j.s_ = std::move(s); return j; }
  static Json array(Array a = {}) { Json j; j.t_ = Type::Array; j.a_ = std::move(a); return j; }
  static Json object(Object o = {}) { Json j; j.t_ = Type::Object; j.o_ = std::move(o); return j; }

  Type type() const { return t_; }
  bool is_null() const { return t_ == Type::Null; }
  bool as_bool() const { return b_; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_int() const { return i_; }
  double as_float() const { return f_; }
  const std::string& as_string() const { return s_; }
  const Array& as_array() const { return a_; }
  Array& as_array() { return a_; }
  const Object& as_object() const { return o_; }
  Object& as_object() { return o_; }

  bool operator==(const Json& o) const;

 private:
  Type t_ = Type::Null;
  bool b_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  Array a_;
  Object o_;
};

// ---- Float text layouts. Every float text of the codecs comes from here.
//
//  1. describe_float (msgpack.hpp): "floating point `{}`" in decode errors:
//     plain decimal, never an exponent, ".0" added when integral; inf/-inf/NaN.
//  2. json_float_text(v, false): compact JSON text of model records: plain for
//     decimal exponents -5..15, else "1e16", "1.5e-7" (no plus sign).
//  3. json_float_text(v, true): JSON text of reply values: the same, but the
//     exponent carries its sign ("1e+16", "1e-6").
//  4. render_float (engine.hpp): diagnostic rendering: plain when
//     1e-4 <= |v| < 1e16 or zero, else "1e16", "1e-5"; f32 uses its own
//     shortest digits; inf/-inf/NaN.
std::string json_float_text(double v, bool plus_exponent);

// Compact JSON text, no whitespace. Strings escaped by the JSON rules.
std::string to_json_text(const Json& j, bool plus_exponent = true);
void append_json_string(std::string& out, std::string_view s);

// MessagePack form: integers by kind in their smallest form, floats as f64,
// objects as maps with names in byte order.
void write_json(Writer& w, const Json& j);

// Reads one MessagePack value as JSON: nil, bool, integers (a non-negative
// signed integer becomes unsigned), floats (f32 widened; non-finite -> null),
// str (valid UTF-8), arrays, and maps with str keys (a repeated key keeps the
// last value). Bin and ext are refused.
ov::Result<Json> read_json(Reader& r);
// The same for showing stored values to a client: a bin item becomes the
// array of its byte values, as the record engine writes bytes in JSON.
ov::Result<Json> render_json(Reader& r);

// Parses JSON text (numbers kept as unsigned, negative or float).
ov::Result<Json> parse_json_text(std::string_view text);

}  // namespace ov::codec
