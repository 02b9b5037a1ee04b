#include "ov/codec/value.hpp"

#include <algorithm>

namespace ov::codec {

namespace {
constexpr std::size_t kMaxReserve = (1u << 20) / sizeof(Value);
}

ov::Result<Value> buffer_msgpack_value(Reader& r) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  // A node lives in its parent's storage, charged as that grows; a node
  // charges its own text and children.
  Value v;
  switch (h.family) {
    case Family::Nil: v.type = Value::Type::Unit; return v;
    case Family::Bool: v.type = Value::Type::Bool; v.b = h.b; return v;
    case Family::UInt: v.type = Value::Type::UInt; v.u = h.u; v.width = h.width; return v;
    case Family::Int: v.type = Value::Type::Int; v.i = h.i; v.width = h.width; return v;
    case Family::F32: v.type = Value::Type::F32; v.f32 = h.f32; return v;
    case Family::F64: v.type = Value::Type::F64; v.f64 = h.f64; return v;
    case Family::Str:
    case Family::Bin: {
      OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
      OV_TRY(r.budget().charge(b.size()));
      v.type = (h.family == Family::Str && !utf8_error(b)) ? Value::Type::Str : Value::Type::Bytes;
      v.s.assign(as_text(b));
      return v;
    }
    case Family::Ext: {
      OV_TRY(r.enter());
      OV_ASSIGN_OR_RETURN(std::int8_t type, r.read_ext_type());
      OV_ASSIGN_OR_RETURN(ByteView body, r.read_body(h.len));
      OV_TRY(r.budget().charge(3 * sizeof(Value) + body.size()));
      r.leave();
      Value code;
      code.type = Value::Type::Int;
      code.width = 8;
      code.i = type;
      Value data;
      data.type = Value::Type::Bytes;
      data.s.assign(as_text(body));
      Value pair;
      pair.type = Value::Type::Seq;
      pair.seq.push_back(std::move(code));
      pair.seq.push_back(std::move(data));
      v.type = Value::Type::Newtype;
      v.seq.push_back(std::move(pair));
      return v;
    }
    case Family::Array: {
      OV_TRY(r.enter());
      v.type = Value::Type::Seq;
      std::size_t room = std::min<std::size_t>(h.len, kMaxReserve);
      OV_TRY(r.budget().charge(room * sizeof(Value)));
      v.seq.reserve(room);
      for (std::uint32_t k = 0; k < h.len; ++k) {
        OV_TRY(r.budget().charge_growth(v.seq.size(), v.seq.capacity(), sizeof(Value)));
        OV_ASSIGN_OR_RETURN(Value e, buffer_msgpack_value(r));
        v.seq.push_back(std::move(e));
      }
      r.leave();
      return v;
    }
    case Family::Map: {
      OV_TRY(r.enter());
      v.type = Value::Type::Map;
      std::size_t room = std::min<std::size_t>(h.len, kMaxReserve / 2);
      OV_TRY(r.budget().charge(room * sizeof(ValueEntry)));
      v.map.reserve(room);
      for (std::uint32_t k = 0; k < h.len; ++k) {
        OV_TRY(r.budget().charge_growth(v.map.size(), v.map.capacity(), sizeof(ValueEntry)));
        OV_ASSIGN_OR_RETURN(Value key, buffer_msgpack_value(r));
        OV_ASSIGN_OR_RETURN(Value val, buffer_msgpack_value(r));
        v.map.push_back(ValueEntry{std::move(key), std::move(val)});
      }
      r.leave();
      return v;
    }
    case Family::Reserved: break;
  }
  return ov::Error(std::string(msg::kReserved));
}

std::string describe_value(const Value& v) {
  switch (v.type) {
    case Value::Type::Unit: return "unit value";
    case Value::Type::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Type::UInt: return "integer `" + std::to_string(v.u) + "`";
    case Value::Type::Int: return "integer `" + std::to_string(v.i) + "`";
    case Value::Type::F32: return "floating point `" + describe_float(double(v.f32)) + "`";
    case Value::Type::F64: return "floating point `" + describe_float(v.f64) + "`";
    case Value::Type::Str: return describe_string(v.s);
    case Value::Type::Bytes: return "byte array";
    case Value::Type::Seq: return "sequence";
    case Value::Type::Map: return "map";
    case Value::Type::Newtype: return "newtype struct";
  }
  return "unit value";
}

}  // namespace ov::codec
