#include "ov/codec/msgpack.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "ov/util/float_text.hpp"
#include "ov/util/text.hpp"

namespace ov::codec {

// ---------------------------------------------------------------- writer

Writer::Writer(Writer&& o) noexcept
    : own_(std::move(o.own_)),
      out_(o.out_ == &o.own_ ? &own_ : o.out_),
      error_(std::move(o.error_)) {}

void Writer::fail(std::string message) {
  if (error_.empty()) error_ = message.empty() ? "write failed" : std::move(message);
}

ov::Status Writer::status() const {
  if (error_.empty()) return {};
  return ov::Error(error_);
}

void Writer::put(std::uint8_t b) {
  if (!ok()) return;
  try {
    out_->push_back(b);
  } catch (const std::bad_alloc&) {
    fail("out of memory while writing marker");
  }
}

void Writer::put_be(std::uint8_t marker, std::uint64_t v, int nbytes) {
  if (!ok()) return;
  std::uint8_t tmp[9];
  tmp[0] = marker;
  for (int k = 0; k < nbytes; ++k) tmp[1 + k] = std::uint8_t(v >> (8 * (nbytes - 1 - k)));
  try {
    out_->insert(out_->end(), tmp, tmp + 1 + nbytes);
  } catch (const std::bad_alloc&) {
    fail("out of memory while writing data");
  }
}

void Writer::put_bytes(const std::uint8_t* p, std::size_t n) {
  if (!ok() || n == 0) return;
  try {
    out_->insert(out_->end(), p, p + n);
  } catch (const std::bad_alloc&) {
    fail("out of memory while writing data");
  }
}

void Writer::reserve_more(std::size_t n) {
  if (!ok() || n <= out_->capacity() - out_->size()) return;
  try {
    out_->reserve(out_->size() + n);
  } catch (const std::exception&) {
  }
}

bool Writer::check_len(std::size_t n) {
  if (n > 0xffffffffull) {
    fail("length " + std::to_string(n) + " does not fit a MessagePack header");
    return false;
  }
  return true;
}

void Writer::write_nil() { put(0xc0); }
void Writer::write_bool(bool v) { put(v ? 0xc3 : 0xc2); }

void Writer::write_uint(std::uint64_t v) {
  if (v <= 0x7f) put(std::uint8_t(v));
  else if (v <= 0xff) put_be(0xcc, v, 1);
  else if (v <= 0xffff) put_be(0xcd, v, 2);
  else if (v <= 0xffffffffull) put_be(0xce, v, 4);
  else put_be(0xcf, v, 8);
}

void Writer::write_int(std::int64_t v) {
  if (v >= 0) return write_uint(std::uint64_t(v));
  if (v >= -32) put(std::uint8_t(v));
  else if (v >= -128) put_be(0xd0, std::uint64_t(v), 1);
  else if (v >= -32768) put_be(0xd1, std::uint64_t(v), 2);
  else if (v >= INT32_MIN) put_be(0xd2, std::uint64_t(v), 4);
  else put_be(0xd3, std::uint64_t(v), 8);
}

void Writer::write_f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put_be(0xcb, bits, 8);
}

void Writer::write_f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_be(0xca, bits, 4);
}

void Writer::write_str(std::string_view s) {
  std::size_t n = s.size();
  if (!check_len(n)) return;
  if (n <= 31) put(std::uint8_t(0xa0 + n));
  else if (n <= 0xff) put_be(0xd9, n, 1);
  else if (n <= 0xffff) put_be(0xda, n, 2);
  else put_be(0xdb, n, 4);
  put_bytes(reinterpret_cast<const std::uint8_t*>(s.data()), n);
}

void Writer::write_bin_header(std::size_t n) {
  if (!check_len(n)) return;
  if (n <= 0xff) put_be(0xc4, n, 1);
  else if (n <= 0xffff) put_be(0xc5, n, 2);
  else put_be(0xc6, n, 4);
}

void Writer::write_bin(ByteView b) {
  write_bin_header(b.size());
  put_bytes(b.data(), b.size());
}

void Writer::write_array_header(std::size_t n) {
  if (!check_len(n)) return;
  if (n <= 15) put(std::uint8_t(0x90 + n));
  else if (n <= 0xffff) put_be(0xdc, n, 2);
  else put_be(0xdd, n, 4);
}

void Writer::write_map_header(std::size_t n) {
  if (!check_len(n)) return;
  if (n <= 15) put(std::uint8_t(0x80 + n));
  else if (n <= 0xffff) put_be(0xde, n, 2);
  else put_be(0xdf, n, 4);
}

void Writer::write_raw(ByteView b) { put_bytes(b.data(), b.size()); }

// ---------------------------------------------------------------- texts

Family family_of(std::uint8_t m) {
  if (m <= 0x7f) return Family::UInt;
  if (m <= 0x8f) return Family::Map;
  if (m <= 0x9f) return Family::Array;
  if (m <= 0xbf) return Family::Str;
  if (m >= 0xe0) return Family::Int;
  switch (m) {
    case 0xc0: return Family::Nil;
    case 0xc1: return Family::Reserved;
    case 0xc2: case 0xc3: return Family::Bool;
    case 0xc4: case 0xc5: case 0xc6: return Family::Bin;
    case 0xc7: case 0xc8: case 0xc9: return Family::Ext;
    case 0xca: return Family::F32;
    case 0xcb: return Family::F64;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return Family::UInt;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Family::Int;
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return Family::Ext;
    case 0xd9: case 0xda: case 0xdb: return Family::Str;
    case 0xdc: case 0xdd: return Family::Array;
    default: return Family::Map;  // 0xde, 0xdf
  }
}

namespace {

// The first invalid UTF-8 sequence at or after `from`: its offset and its
// length (maximal subparts, as the Unicode Standard recommends), whether the
// input ends inside it; nullopt when the rest is valid.
struct Utf8Fault {
  std::size_t at, len;
  bool incomplete;
};
std::optional<Utf8Fault> utf8_fault(ByteView v, std::size_t from) {
  std::size_t i = from, n = v.size();
  auto cont = [](std::uint8_t b) { return (b & 0xc0) == 0x80; };
  while (i < n) {
    std::uint8_t first = v[i];
    if (first < 0x80) { ++i; continue; }
    std::size_t start = i;
    int w = (first >= 0xc2 && first <= 0xdf) ? 2
          : (first >= 0xe0 && first <= 0xef) ? 3
          : (first >= 0xf0 && first <= 0xf4) ? 4 : 0;
    if (w == 0) return Utf8Fault{start, 1, false};
    if (i + 1 >= n) return Utf8Fault{start, n - start, true};
    std::uint8_t b1 = v[i + 1];
    if (w == 2) {
      if (!cont(b1)) return Utf8Fault{start, 1, false};
      i += 2;
      continue;
    }
    bool ok1;
    if (w == 3) {
      ok1 = (first == 0xe0 && b1 >= 0xa0 && b1 <= 0xbf) ||
            (first >= 0xe1 && first <= 0xec && cont(b1)) ||
            (first == 0xed && b1 >= 0x80 && b1 <= 0x9f) ||
            (first >= 0xee && cont(b1));
    } else {
      ok1 = (first == 0xf0 && b1 >= 0x90 && b1 <= 0xbf) ||
            (first >= 0xf1 && first <= 0xf3 && cont(b1)) ||
            (first == 0xf4 && b1 >= 0x80 && b1 <= 0x8f);
    }
    if (!ok1) return Utf8Fault{start, 1, false};
    if (i + 2 >= n) return Utf8Fault{start, n - start, true};
    if (!cont(v[i + 2])) return Utf8Fault{start, 2, false};
    if (w == 3) { i += 3; continue; }
    if (i + 3 >= n) return Utf8Fault{start, n - start, true};
    if (!cont(v[i + 3])) return Utf8Fault{start, 3, false};
    i += 4;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_error(ByteView v) {
  auto f = utf8_fault(v, 0);
  if (!f) return std::nullopt;
  if (f->incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(f->at);
  return "invalid utf-8 sequence of " + std::to_string(f->len) + " bytes from index " +
         std::to_string(f->at);
}

std::string lossy_text(ByteView v) {
  std::string out;
  std::size_t i = 0;
  while (auto f = utf8_fault(v, i)) {
    out.append(as_text(v.subspan(i, f->at - i)));
    out += "\xEF\xBF\xBD";
    i = f->at + f->len;
  }
  out.append(as_text(v.subspan(i)));
  return out;
}

std::string describe_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return ov::util::fixed_point_text(ov::util::shortest_digits(v));
}

std::string describe_string(std::string_view s) { return "string " + ov::util::debug_quote(s); }

std::string describe_head(const Head& h, ByteView body) {
  switch (h.family) {
    case Family::Nil: return "unit value";
    case Family::Reserved: return "unit value";
    case Family::Bool: return h.b ? "boolean `true`" : "boolean `false`";
    case Family::UInt: return "integer `" + std::to_string(h.u) + "`";
    case Family::Int: return "integer `" + std::to_string(h.i) + "`";
    case Family::F32: return "floating point `" + describe_float(double(h.f32)) + "`";
    case Family::F64: return "floating point `" + describe_float(h.f64) + "`";
    case Family::Str: return describe_string(as_text(body));
    case Family::Bin: return "byte array";
    case Family::Ext: return "newtype struct";
    case Family::Array: return "sequence";
    case Family::Map: return "map";
  }
  return "unit value";
}

// ---------------------------------------------------------------- reader

ov::Result<std::uint8_t> Reader::peek_marker() {
  if (peeked_) return *peeked_;
  if (pos_ >= in_.size()) return ov::Error(std::string(msg::kMarkerEof));
  peeked_ = in_[pos_++];
  return *peeked_;
}

ov::Result<std::uint8_t> Reader::read_marker() {
  if (peeked_) {
    std::uint8_t m = *peeked_;
    peeked_.reset();
    return m;
  }
  if (pos_ >= in_.size()) return ov::Error(std::string(msg::kMarkerEof));
  return in_[pos_++];
}

ov::Result<std::uint64_t> Reader::read_be(int nbytes) {
  if (in_.size() - pos_ < std::size_t(nbytes)) {
    pos_ = in_.size();
    return ov::Error(std::string(msg::kDataEof));
  }
  std::uint64_t v = 0;
  for (int k = 0; k < nbytes; ++k) v = (v << 8) | in_[pos_++];
  return v;
}

ov::Result<ByteView> Reader::read_body(std::uint32_t n) {
  if (in_.size() - pos_ < n) {
    pos_ = in_.size();
    return ov::Error(std::string(msg::kBodyEof));
  }
  ByteView b = in_.subspan(pos_, n);
  pos_ += n;
  return b;
}

ov::Result<std::int8_t> Reader::read_ext_type() {
  OV_ASSIGN_OR_RETURN(std::uint64_t t, read_be(1));
  return std::int8_t(t);
}

ov::Result<Head> Reader::read_head() {
  OV_ASSIGN_OR_RETURN(std::uint8_t m, read_marker());
  return head_from_marker(m);
}

ov::Result<Head> Reader::head_from_marker(std::uint8_t m) {
  Head h;
  h.marker = m;
  h.family = family_of(m);
  auto be = [&](int n) { return read_be(n); };
  if (m <= 0x7f) { h.u = m; h.width = 8; return h; }
  if (m >= 0xe0) { h.i = std::int8_t(m); h.width = 8; return h; }
  if (m <= 0x8f) { h.len = m & 0x0f; return h; }
  if (m <= 0x9f) { h.len = m & 0x0f; return h; }
  if (m <= 0xbf) { h.len = m & 0x1f; return h; }
  switch (m) {
    case 0xc0: return h;
    case 0xc1: return ov::Error(std::string(msg::kReserved));
    case 0xc2: h.b = false; return h;
    case 0xc3: h.b = true; return h;
    case 0xc4: case 0xd9: { OV_ASSIGN_OR_RETURN(h.len, be(1)); return h; }
    case 0xc5: case 0xda: case 0xdc: case 0xde: {
      OV_ASSIGN_OR_RETURN(h.len, be(2)); return h; }
    case 0xc6: case 0xdb: case 0xdd: case 0xdf: {
      OV_ASSIGN_OR_RETURN(h.len, be(4)); return h; }
    case 0xc7: case 0xc8: case 0xc9: {
      OV_ASSIGN_OR_RETURN(h.len, be(m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4));
      return h;
    }
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
      h.len = 1u << (m - 0xd4);
      return h;
    }
    case 0xca: {
      OV_ASSIGN_OR_RETURN(std::uint64_t v, be(4));
      std::uint32_t bits = std::uint32_t(v);
      std::memcpy(&h.f32, &bits, 4);
      return h;
    }
    case 0xcb: {
      OV_ASSIGN_OR_RETURN(std::uint64_t v, be(8));
      std::memcpy(&h.f64, &v, 8);
      return h;
    }
    case 0xcc: h.width = 8; { OV_ASSIGN_OR_RETURN(h.u, be(1)); } return h;
    case 0xcd: h.width = 16; { OV_ASSIGN_OR_RETURN(h.u, be(2)); } return h;
    case 0xce: h.width = 32; { OV_ASSIGN_OR_RETURN(h.u, be(4)); } return h;
    case 0xcf: h.width = 64; { OV_ASSIGN_OR_RETURN(h.u, be(8)); } return h;
    case 0xd0: { h.width = 8; OV_ASSIGN_OR_RETURN(std::uint64_t v, be(1)); h.i = std::int8_t(v); return h; }
    case 0xd1: { h.width = 16; OV_ASSIGN_OR_RETURN(std::uint64_t v, be(2)); h.i = std::int16_t(v); return h; }
    case 0xd2: { h.width = 32; OV_ASSIGN_OR_RETURN(std::uint64_t v, be(4)); h.i = std::int32_t(v); return h; }
    case 0xd3: { h.width = 64; OV_ASSIGN_OR_RETURN(std::uint64_t v, be(8)); h.i = std::int64_t(v); return h; }
  }
  return h;
}

namespace {
std::atomic<std::size_t> g_budget_cap{DecodeBudget::kDefaultCap};
}

void set_decode_budget_cap(std::size_t bytes) { g_budget_cap.store(bytes, std::memory_order_relaxed); }
std::size_t decode_budget_cap() { return g_budget_cap.load(std::memory_order_relaxed); }

DecodeBudget DecodeBudget::for_input(std::size_t len) {
  std::size_t want = len > kFloor / kPerInputByte ? len * kPerInputByte : kFloor;
  return DecodeBudget(std::min(want, decode_budget_cap()));
}

ov::Status Reader::enter() {
  if (depth_ <= 1) return ov::Error(std::string(msg::kDepth));
  --depth_;
  return {};
}

namespace {

ov::Error invalid_type(const std::string& found, std::string_view expected) {
  return ov::Error("invalid type: " + found + ", expected " + std::string(expected));
}

}  // namespace

// Describes a value whose head was read but whose body was not; reads the
// body of a str so the text can be shown. An invalid UTF-8 str turns into the
// reader's own error.
static ov::Error mismatch(Reader& r, const Head& h, std::string_view expected) {
  if (h.family == Family::Bin) {
    auto body = r.read_body(h.len);
    if (!body) return body.error();
  }
  if (h.family == Family::Str) {
    auto body = r.read_body(h.len);
    if (!body) return body.error();
    if (auto e = utf8_error(*body)) return ov::Error("string found to be invalid utf8: " + *e);
    return invalid_type(describe_head(h, *body), expected);
  }
  if (h.family == Family::Ext || h.family == Family::Array || h.family == Family::Map) {
    // A container is entered before it is refused.
    if (auto s = r.enter(); !s) return s.error();
    r.leave();
  }
  return invalid_type(describe_head(h), expected);
}

// Numbers and booleans refuse text, bytes and containers by their marker
// alone, reading nothing after it.
static bool scalar_family(Family f) {
  return f == Family::Nil || f == Family::Bool || f == Family::UInt || f == Family::Int ||
         f == Family::F32 || f == Family::F64;
}

static ov::Result<Head> scalar_head(Reader& r) {
  OV_ASSIGN_OR_RETURN(std::uint8_t m, r.read_marker());
  if (!scalar_family(family_of(m))) return ov::Error("wrong msgpack marker " + marker_name(m));
  return r.head_from_marker(m);
}

std::string marker_name(std::uint8_t m) {
  if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
  if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
  if (m >= 0xe0) return "FixNeg(" + std::to_string(int(std::int8_t(m))) + ")";
  static const char* names[] = {
      "Null", "Reserved", "False", "True", "Bin8", "Bin16", "Bin32", "Ext8", "Ext16",
      "Ext32", "F32", "F64", "U8", "U16", "U32", "U64", "I8", "I16", "I32", "I64",
      "FixExt1", "FixExt2", "FixExt4", "FixExt8", "FixExt16", "Str8", "Str16", "Str32",
      "Array16", "Array32", "Map16", "Map32"};
  return names[m - 0xc0];
}

ov::Error Reader::refuse(const Head& h, std::string_view expected) {
  return mismatch(*this, h, expected);
}

ov::Status Reader::read_nil() {
  OV_ASSIGN_OR_RETURN(Head h, read_head());
  if (h.family == Family::Nil) return {};
  return mismatch(*this, h, "unit");
}

ov::Result<bool> Reader::read_bool() {
  OV_ASSIGN_OR_RETURN(Head h, scalar_head(*this));
  if (h.family == Family::Bool) return h.b;
  return mismatch(*this, h, "a boolean");
}

ov::Result<std::uint64_t> Reader::read_uint(std::string_view expected, std::uint64_t max) {
  OV_ASSIGN_OR_RETURN(Head h, scalar_head(*this));
  if (h.family == Family::UInt) {
    if (h.u > max)
      return ov::Error("invalid value: integer `" + std::to_string(h.u) + "`, expected " +
                       std::string(expected));
    return h.u;
  }
  if (h.family == Family::Int) {
    if (h.i < 0 || std::uint64_t(h.i) > max)
      return ov::Error("invalid value: integer `" + std::to_string(h.i) + "`, expected " +
                       std::string(expected));
    return std::uint64_t(h.i);
  }
  return mismatch(*this, h, expected);
}

ov::Result<std::int64_t> Reader::read_int(std::string_view expected, std::int64_t min,
                                          std::int64_t max) {
  OV_ASSIGN_OR_RETURN(Head h, scalar_head(*this));
  if (h.family == Family::UInt) {
    if (h.u > std::uint64_t(max))
      return ov::Error("invalid value: integer `" + std::to_string(h.u) + "`, expected " +
                       std::string(expected));
    return std::int64_t(h.u);
  }
  if (h.family == Family::Int) {
    if (h.i < min || h.i > max)
      return ov::Error("invalid value: integer `" + std::to_string(h.i) + "`, expected " +
                       std::string(expected));
    return h.i;
  }
  return mismatch(*this, h, expected);
}

ov::Result<double> Reader::read_f64() {
  OV_ASSIGN_OR_RETURN(Head h, scalar_head(*this));
  switch (h.family) {
    case Family::UInt: return double(h.u);
    case Family::Int: return double(h.i);
    case Family::F32: return double(h.f32);
    case Family::F64: return h.f64;
    default: return mismatch(*this, h, "f64");
  }
}

ov::Result<float> Reader::read_f32() {
  OV_ASSIGN_OR_RETURN(Head h, scalar_head(*this));
  switch (h.family) {
    case Family::UInt: return float(h.u);
    case Family::Int: return float(h.i);
    case Family::F32: return h.f32;
    case Family::F64: return float(h.f64);
    default: return mismatch(*this, h, "f32");
  }
}

ov::Result<std::string_view> Reader::read_str() {
  OV_ASSIGN_OR_RETURN(Head h, read_head());
  if (h.family == Family::Str) {
    OV_ASSIGN_OR_RETURN(ByteView b, read_body(h.len));
    if (auto e = utf8_error(b)) return ov::Error("string found to be invalid utf8: " + *e);
    return as_text(b);
  }
  if (h.family == Family::Bin) {
    OV_ASSIGN_OR_RETURN(ByteView b, read_body(h.len));
    if (utf8_error(b)) return ov::Error("invalid value: byte array, expected a string");
    return as_text(b);
  }
  return mismatch(*this, h, "a string");
}

ov::Result<ByteView> Reader::read_bin() {
  OV_ASSIGN_OR_RETURN(Head h, read_head());
  if (h.family == Family::Str || h.family == Family::Bin) return read_body(h.len);
  return mismatch(*this, h, "byte array");
}

ov::Result<std::uint32_t> Reader::read_array_header() {
  OV_ASSIGN_OR_RETURN(Head h, read_head());
  if (h.family == Family::Array) return h.len;
  return mismatch(*this, h, "a sequence");
}

ov::Result<std::uint32_t> Reader::read_map_header() {
  OV_ASSIGN_OR_RETURN(Head h, read_head());
  if (h.family == Family::Map) return h.len;
  return mismatch(*this, h, "a map");
}

ov::Status Reader::skip() {
  // Iterative, with an explicit count of values still to skip per level, so
  // hostile input cannot grow the native stack; the budget bounds the levels.
  std::vector<std::uint64_t> pending;
  std::uint64_t todo = 1;
  for (;;) {
    while (todo == 0) {
      if (pending.empty()) return {};
      leave();
      todo = pending.back();
      pending.pop_back();
    }
    --todo;
    OV_ASSIGN_OR_RETURN(Head h, read_head());
    switch (h.family) {
      case Family::Str:
      case Family::Bin: {
        OV_TRY(read_body(h.len));
        break;
      }
      case Family::Ext: {
        OV_TRY(enter());
        OV_TRY(read_ext_type());
        auto b = read_body(h.len);
        leave();
        if (!b) return b.error();
        break;
      }
      case Family::Array:
      case Family::Map: {
        OV_TRY(enter());
        pending.push_back(todo);
        todo = h.family == Family::Map ? std::uint64_t(h.len) * 2 : h.len;
        break;
      }
      default: break;
    }
  }
}

}  // namespace ov::codec
