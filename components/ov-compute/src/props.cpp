#include "ov/compute/props.hpp"

#include <algorithm>

#include "ov/codec/msgpack.hpp"

namespace ov::compute {

using ov::types::Value;

namespace {

ov::Result<Value> decode_one(ov::codec::Reader& r, int depth_left) {
  using ov::codec::Family;
  OV_ASSIGN_OR_RETURN(auto h, r.read_head());
  switch (h.family) {
    case Family::Nil: return Value();
    case Family::Bool: return Value(h.b);
    case Family::UInt: return Value::u64(h.u);
    case Family::Int: return Value::i64(h.i);
    case Family::F32: return Value::f64(static_cast<double>(h.f32));
    case Family::F64: return Value::f64(h.f64);
    case Family::Str: {
      OV_ASSIGN_OR_RETURN(auto body, r.read_body(h.len));
      if (auto bad = ov::codec::utf8_error(body)) return ov::Error(*bad);
      return Value(std::string(ov::codec::as_text(body)));
    }
    case Family::Bin: return ov::Error("binary values are not supported");
    case Family::Ext: return ov::Error("extension values are not supported");
    case Family::Array: {
      if (depth_left <= 0) return ov::Error("depth limit exceeded");
      ov::types::Array a;
      // Never trust the declared count for memory: each element takes a byte.
      a.reserve(std::min<std::size_t>(h.len, r.remaining()));
      for (std::uint32_t i = 0; i < h.len; ++i) {
        OV_ASSIGN_OR_RETURN(auto v, decode_one(r, depth_left - 1));
        a.push_back(std::move(v));
      }
      return Value(std::move(a));
    }
    case Family::Map: {
      if (depth_left <= 0) return ov::Error("depth limit exceeded");
      ov::types::Object o;
      for (std::uint32_t i = 0; i < h.len; ++i) {
        OV_ASSIGN_OR_RETURN(auto k, r.read_head());
        if (k.family != Family::Str) return ov::Error("map keys must be texts");
        OV_ASSIGN_OR_RETURN(auto kb, r.read_body(k.len));
        if (auto bad = ov::codec::utf8_error(kb)) return ov::Error(*bad);
        OV_ASSIGN_OR_RETURN(auto v, decode_one(r, depth_left - 1));
        o.insert_or_assign(std::string(ov::codec::as_text(kb)), std::move(v));
      }
      return Value(std::move(o));
    }
    case Family::Reserved: break;
  }
  return ov::Error(std::string(ov::codec::msg::kReserved));
}

void encode_one(ov::codec::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.write_nil(); break;
    case Value::Kind::Bool: w.write_bool(v.as_bool()); break;
    case Value::Kind::UInt: w.write_uint(v.as_uint()); break;
    case Value::Kind::Int: w.write_int(v.as_int()); break;
    case Value::Kind::Float: w.write_f64(v.as_float()); break;
    case Value::Kind::String: w.write_str(v.as_string()); break;
    case Value::Kind::Array:
      w.write_array_header(v.as_array().size());
      for (const auto& e : v.as_array()) encode_one(w, e);
      break;
    case Value::Kind::Object:
      w.write_map_header(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) {
        w.write_str(k);
        encode_one(w, e);
      }
      break;
  }
}

}  // namespace

ov::Result<Value> decode_msgpack_value(std::span<const std::uint8_t> bytes, int max_depth) {
  ov::codec::Reader r(bytes, ov::codec::kDefaultDepth);
  return decode_one(r, max_depth);
}

ov::Result<Bytes> encode_msgpack_value(const Value& v) {
  ov::codec::Writer w;
  encode_one(w, v);
  if (!w.ok()) return w.status().error();
  return w.take();
}

std::optional<Value> decode_properties(const Bytes* blob) {
  if (!blob) return std::nullopt;
  auto r = decode_msgpack_value(*blob, 1024);
  if (!r.ok() || !r->is_object()) return std::nullopt;
  return std::move(r).value();
}

std::optional<double> number_of(const Value* v) {
  if (!v) return std::nullopt;
  return v->number_f64();
}

}  // namespace ov::compute
