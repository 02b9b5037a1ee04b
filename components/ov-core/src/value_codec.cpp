#include "ov/core/value_codec.hpp"

#include <cmath>

namespace ov::core {

namespace codec = ov::codec;

namespace {

ov::Error invalid_type(const std::string& found, std::string_view expected) {
  return ov::Error("invalid type: " + found + ", expected " + std::string(expected));
}

// A map node: key, value, links and allocator slack.
constexpr std::size_t kMapNodeCost = sizeof(std::string) + sizeof(Value) + 64;

// A body that ends early is reported as the input ending inside an item.
ov::Result<ByteView> body(codec::Reader& r, std::uint32_t n) {
  auto b = r.read_body(n);
  if (!b) return ov::Error(std::string(codec::msg::kDataEof));
  return *b;
}

}  // namespace

ov::Result<Value> read_value(codec::Reader& r) {
  OV_ASSIGN_OR_RETURN(codec::Head h, r.read_head());
  switch (h.family) {
    case codec::Family::Nil: return Value();
    case codec::Family::Reserved: return ov::Error(std::string(codec::msg::kReserved));
    case codec::Family::Bool: return Value(h.b);
    case codec::Family::UInt: return Value::u64(h.u);
    case codec::Family::Int: return Value::i64(h.i);
    case codec::Family::F32:
      return std::isfinite(h.f32) ? Value::f64(double(h.f32)) : Value();
    case codec::Family::F64:
      return std::isfinite(h.f64) ? Value::f64(h.f64) : Value();
    case codec::Family::Str: {
      OV_ASSIGN_OR_RETURN(ByteView b, body(r, h.len));
      if (auto e = codec::utf8_error(b)) return ov::Error("string found to be invalid utf8: " + *e);
      OV_TRY(r.budget().charge(b.size()));
      return Value(std::string(codec::as_text(b)));
    }
    case codec::Family::Bin:
      return invalid_type(codec::describe_head(h), "any valid JSON value");
    case codec::Family::Ext: {
      OV_TRY(r.enter());
      r.leave();
      return invalid_type(codec::describe_head(h), "any valid JSON value");
    }
    case codec::Family::Array: {
      OV_TRY(r.enter());
      Array a;
      for (std::uint32_t i = 0; i < h.len; ++i) {
        // What a client's property bytes make us build is charged to the
        // reader's budget, element storage as it grows.
        OV_TRY(r.budget().charge_growth(a.size(), a.capacity(), sizeof(Value)));
        auto v = read_value(r);
        if (!v) { r.leave(); return std::move(v).error(); }
        a.push_back(std::move(*v));
      }
      r.leave();
      return Value(std::move(a));
    }
    case codec::Family::Map: {
      OV_TRY(r.enter());
      Object o;
      for (std::uint32_t i = 0; i < h.len; ++i) {
        auto kh = r.read_head();
        if (!kh) { r.leave(); return std::move(kh).error(); }
        if (kh->family != codec::Family::Str) {
          r.leave();
          if (kh->family == codec::Family::Reserved) return ov::Error(std::string(codec::msg::kReserved));
          return invalid_type(codec::describe_head(*kh), "a string");
        }
        auto kb = body(r, kh->len);
        if (!kb) { r.leave(); return std::move(kb).error(); }
        if (auto e = codec::utf8_error(*kb)) {
          r.leave();
          return ov::Error("string found to be invalid utf8: " + *e);
        }
        OV_TRY(r.budget().charge(kMapNodeCost + kb->size()));
        auto v = read_value(r);
        if (!v) { r.leave(); return std::move(v).error(); }
        o.insert_or_assign(std::string(codec::as_text(*kb)), std::move(*v));
      }
      r.leave();
      return Value(std::move(o));
    }
  }
  return Value();
}

std::optional<Value> decode_value(ByteView bytes) {
  codec::Reader r(bytes, codec::kDefaultDepth);
  auto v = read_value(r);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<Object> decode_map(ByteView bytes) {
  // Cheap pre-check: anything but a map marker cannot become a map.
  if (bytes.empty()) return std::nullopt;
  std::uint8_t m = bytes[0];
  if (!((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf)) return std::nullopt;
  auto v = decode_value(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

void write_value(codec::Writer& w, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: w.write_nil(); break;
    case K::Bool: w.write_bool(v.as_bool()); break;
    case K::UInt: w.write_uint(v.as_uint()); break;
    case K::Int: w.write_int(v.as_int()); break;
    case K::Float: w.write_f64(v.as_float()); break;
    case K::String: w.write_str(v.as_string()); break;
    case K::Array:
      w.write_array_header(v.as_array().size());
      for (const auto& e : v.as_array()) write_value(w, e);
      break;
    case K::Object:
      w.write_map_header(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) {
        w.write_str(k);
        write_value(w, e);
      }
      break;
  }
}

ov::Result<Bytes> encode_value(const Value& v) {
  codec::Writer w;
  write_value(w, v);
  OV_TRY(w.status());
  return w.take();
}

}  // namespace ov::core
