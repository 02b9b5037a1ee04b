// Buffered value: a MessagePack value read into memory as a tree before the
// record it belongs to is known. Integers keep the width they were encoded in,
// because the buffered dialect matches field indexes only at 8 and 64 bits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ov/codec/msgpack.hpp"

namespace ov::codec {

struct ValueEntry;

struct Value {
  enum class Type : std::uint8_t {
    Unit, Bool, UInt, Int, F32, F64, Str, Bytes, Seq, Map, Newtype,
  };
  Type type = Type::Unit;
  std::uint8_t width = 0;  // 8/16/32/64 for integers
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  float f32 = 0;
  double f64 = 0;
  std::string s;                                 // Str (UTF-8) and Bytes
  std::vector<Value> seq;                        // Seq; Newtype holds one element
  std::vector<ValueEntry> map;                   // Map, in input order
};

struct ValueEntry {
  Value first;   // key
  Value second;  // value
};

// nil->Unit, bool, ints with width, floats, valid str->Str, invalid str and
// bin->Bytes, array->Seq, map->Map, ext->Newtype([I8 type, Bytes payload]).
ov::Result<Value> buffer_msgpack_value(Reader& r);

// "What was found" for a buffered value, as it appears in decode errors.
std::string describe_value(const Value& v);

}  // namespace ov::codec
