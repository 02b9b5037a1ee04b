// SeriesMeta <-> MessagePack. Written as a six-element array; read from an
// array or from a map keyed by field name (or field index).
#include <cmath>
#include <cstring>
#include <limits>

#include "ov/tsdb/store.hpp"
#include "ov/util/float_text.hpp"

namespace ov::tsdb {

namespace {

constexpr int kMaxDepth = 1024;
const char* const kFieldNames[6] = {"n_fields", "bucket_ns", "field_names", "count", "min_ts", "max_ts"};

// ---- writer

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void write_uint(std::string& out, std::uint64_t v) {
  if (v <= 0x7F) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xFF) {
    out.push_back('\xCC');
    put_be(out, v, 1);
  } else if (v <= 0xFFFF) {
    out.push_back('\xCD');
    put_be(out, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    out.push_back('\xCE');
    put_be(out, v, 4);
  } else {
    out.push_back('\xCF');
    put_be(out, v, 8);
  }
}

void write_int(std::string& out, std::int64_t v) {
  if (v >= 0) return write_uint(out, static_cast<std::uint64_t>(v));
  auto u = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    out.push_back(static_cast<char>(v));
  } else if (v >= INT8_MIN) {
    out.push_back('\xD0');
    put_be(out, u, 1);
  } else if (v >= INT16_MIN) {
    out.push_back('\xD1');
    put_be(out, u, 2);
  } else if (v >= INT32_MIN) {
    out.push_back('\xD2');
    put_be(out, u, 4);
  } else {
    out.push_back('\xD3');
    put_be(out, u, 8);
  }
}

void write_str(std::string& out, std::string_view s) {
  std::size_t n = s.size();
  if (n <= 31) {
    out.push_back(static_cast<char>(0xA0 | n));
  } else if (n <= 0xFF) {
    out.push_back('\xD9');
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back('\xDA');
    put_be(out, n, 2);
  } else {
    out.push_back('\xDB');
    put_be(out, n, 4);
  }
  out.append(s);
}

void write_array_header(std::string& out, std::size_t n) {
  if (n <= 15) {
    out.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xFFFF) {
    out.push_back('\xDC');
    put_be(out, n, 2);
  } else {
    out.push_back('\xDD');
    put_be(out, n, 4);
  }
}

// ---- reader

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = ov::util::shortest_chars(d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

struct Val {
  enum Kind { Uint, Sint, Float, Nil, Bool, Str, Bin, Array, Map, Ext } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string_view bytes;  // Str, Bin
  std::uint32_t len = 0;   // Array, Map (entries)
};

std::string describe(const Val& v) {
  switch (v.kind) {
    case Val::Uint: return "integer `" + std::to_string(v.u) + "`";
    case Val::Sint: return "integer `" + std::to_string(v.i) + "`";
    case Val::Float: return "floating point `" + float_text(v.f) + "`";
    case Val::Nil: return "unit value";
    case Val::Bool: return std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case Val::Str: return "string \"" + std::string(v.bytes) + "\"";
    case Val::Bin: return "byte array";
    case Val::Array: return "sequence";
    case Val::Map: return "map";
    case Val::Ext: return "newtype struct";
  }
  return "value";
}

Error invalid_type(const Val& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  // Reads one value's head; containers' contents stay unread.
  Result<Val> head() {
    if (p_ >= end_) return Error("IO error while reading marker: failed to fill whole buffer");
    auto m = static_cast<unsigned char>(*p_++);
    Val v{};
    if (m <= 0x7F) {
      v.kind = Val::Uint;
      v.u = m;
      return v;
    }
    if (m >= 0xE0) {
      v.kind = Val::Sint;
      v.i = static_cast<std::int8_t>(m);
      return v;
    }
    if ((m & 0xF0) == 0x80) return container(Val::Map, m & 0x0F);
    if ((m & 0xF0) == 0x90) return container(Val::Array, m & 0x0F);
    if ((m & 0xE0) == 0xA0) return bytes(Val::Str, m & 0x1F);
    switch (m) {
      case 0xC0: v.kind = Val::Nil; return v;
      case 0xC2: v.kind = Val::Bool; v.b = false; return v;
      case 0xC3: v.kind = Val::Bool; v.b = true; return v;
      case 0xC4: { OV_ASSIGN_OR_RETURN(auto n, be(1)); return bytes(Val::Bin, n); }
      case 0xC5: { OV_ASSIGN_OR_RETURN(auto n, be(2)); return bytes(Val::Bin, n); }
      case 0xC6: { OV_ASSIGN_OR_RETURN(auto n, be(4)); return bytes(Val::Bin, n); }
      case 0xC7: { OV_ASSIGN_OR_RETURN(auto n, be(1)); return ext(n); }
      case 0xC8: { OV_ASSIGN_OR_RETURN(auto n, be(2)); return ext(n); }
      case 0xC9: { OV_ASSIGN_OR_RETURN(auto n, be(4)); return ext(n); }
      case 0xCA: {
        OV_ASSIGN_OR_RETURN(auto n, be(4));
        float f;
        auto u = static_cast<std::uint32_t>(n);
        std::memcpy(&f, &u, 4);
        v.kind = Val::Float;
        v.f = f;
        return v;
      }
      case 0xCB: {
        OV_ASSIGN_OR_RETURN(auto n, be(8));
        v.kind = Val::Float;
        std::memcpy(&v.f, &n, 8);
        return v;
      }
      case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
        OV_ASSIGN_OR_RETURN(auto n, be(1 << (m - 0xCC)));
        v.kind = Val::Uint;
        v.u = n;
        return v;
      }
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        int w = 1 << (m - 0xD0);
        OV_ASSIGN_OR_RETURN(auto n, be(w));
        v.kind = Val::Sint;
        if (w == 8) v.i = static_cast<std::int64_t>(n);
        else {
          std::uint64_t sign = 1ull << (8 * w - 1);
          v.i = static_cast<std::int64_t>((n ^ sign)) - static_cast<std::int64_t>(sign);
        }
        return v;
      }
      case 0xD4: return ext(1);
      case 0xD5: return ext(2);
      case 0xD6: return ext(4);
      case 0xD7: return ext(8);
      case 0xD8: return ext(16);
      case 0xD9: { OV_ASSIGN_OR_RETURN(auto n, be(1)); return bytes(Val::Str, n); }
      case 0xDA: { OV_ASSIGN_OR_RETURN(auto n, be(2)); return bytes(Val::Str, n); }
      case 0xDB: { OV_ASSIGN_OR_RETURN(auto n, be(4)); return bytes(Val::Str, n); }
      case 0xDC: { OV_ASSIGN_OR_RETURN(auto n, be(2)); return container(Val::Array, n); }
      case 0xDD: { OV_ASSIGN_OR_RETURN(auto n, be(4)); return container(Val::Array, n); }
      case 0xDE: { OV_ASSIGN_OR_RETURN(auto n, be(2)); return container(Val::Map, n); }
      case 0xDF: { OV_ASSIGN_OR_RETURN(auto n, be(4)); return container(Val::Map, n); }
      default: return Error("invalid type: reserved marker 0xc1");
    }
  }

  // Skips the contents of a value whose head was read.
  Status skip_body(const Val& v, int depth) {
    if (v.kind != Val::Array && v.kind != Val::Map) return {};
    if (depth >= kMaxDepth) return Error("depth limit exceeded");
    std::uint64_t n = v.kind == Val::Map ? 2ull * v.len : v.len;
    for (std::uint64_t k = 0; k < n; ++k) {
      OV_ASSIGN_OR_RETURN(Val c, head());
      OV_TRY(skip_body(c, depth + 1));
    }
    return {};
  }

 private:
  Result<std::uint64_t> be(int n) {
    if (end_ - p_ < n) return Error("IO error while reading data: failed to fill whole buffer");
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(p_[k]);
    p_ += n;
    return v;
  }
  Result<Val> bytes(Val::Kind k, std::uint64_t n) {
    if (static_cast<std::uint64_t>(end_ - p_) < n)
      return Error("IO error while reading data: failed to fill whole buffer");
    Val v{};
    v.kind = k;
    v.bytes = std::string_view(p_, n);
    p_ += n;
    return v;
  }
  Result<Val> ext(std::uint64_t n) {
    if (static_cast<std::uint64_t>(end_ - p_) < n + 1)
      return Error("IO error while reading data: failed to fill whole buffer");
    p_ += n + 1;
    Val v{};
    v.kind = Val::Ext;
    return v;
  }
  Result<Val> container(Val::Kind k, std::uint64_t n) {
    Val v{};
    v.kind = k;
    v.len = static_cast<std::uint32_t>(n);
    return v;
  }
  const char* p_;
  const char* end_;
};

Result<std::uint64_t> read_u64(Reader& r) {
  OV_ASSIGN_OR_RETURN(Val v, r.head());
  if (v.kind == Val::Uint) return v.u;
  if (v.kind == Val::Sint) {
    if (v.i >= 0) return static_cast<std::uint64_t>(v.i);
    return Error("invalid value: " + describe(v) + ", expected u64");
  }
  return invalid_type(v, "u64");
}

Result<std::int64_t> read_i64(Reader& r) {
  OV_ASSIGN_OR_RETURN(Val v, r.head());
  if (v.kind == Val::Sint) return v.i;
  if (v.kind == Val::Uint) {
    if (v.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.u);
    return Error("invalid value: " + describe(v) + ", expected i64");
  }
  return invalid_type(v, "i64");
}

Result<std::vector<std::string>> read_names(Reader& r) {
  OV_ASSIGN_OR_RETURN(Val v, r.head());
  if (v.kind != Val::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(std::min<std::uint32_t>(v.len, 1024));
  for (std::uint32_t k = 0; k < v.len; ++k) {
    OV_ASSIGN_OR_RETURN(Val e, r.head());
    if (e.kind != Val::Str && e.kind != Val::Bin) return invalid_type(e, "a string");
    if (!valid_utf8(e.bytes))
      return Error("invalid value: byte array, expected a string");
    out.emplace_back(e.bytes);
  }
  return out;
}

Status read_field(Reader& r, int idx, SeriesMeta& m) {
  switch (idx) {
    case 0: { OV_ASSIGN_OR_RETURN(m.n_fields, read_u64(r)); break; }
    case 1: { OV_ASSIGN_OR_RETURN(m.bucket_ns, read_u64(r)); break; }
    case 2: { OV_ASSIGN_OR_RETURN(m.field_names, read_names(r)); break; }
    case 3: { OV_ASSIGN_OR_RETURN(m.count, read_u64(r)); break; }
    case 4: { OV_ASSIGN_OR_RETURN(m.min_ts, read_i64(r)); break; }
    case 5: { OV_ASSIGN_OR_RETURN(m.max_ts, read_i64(r)); break; }
  }
  return {};
}

}  // namespace

Result<std::string> encode_series_meta(const SeriesMeta& m) {
  std::string out;
  out.reserve(32 + m.field_names.size() * 8);
  out.push_back('\x96');
  write_uint(out, m.n_fields);
  write_uint(out, m.bucket_ns);
  write_array_header(out, m.field_names.size());
  for (const auto& n : m.field_names) write_str(out, n);
  write_uint(out, m.count);
  write_int(out, m.min_ts);
  write_int(out, m.max_ts);
  return out;
}

Result<SeriesMeta> decode_series_meta(std::string_view bytes) {
  Reader r(bytes);
  OV_ASSIGN_OR_RETURN(Val top, r.head());
  SeriesMeta m;
  if (top.kind == Val::Array) {
    std::uint32_t n = top.len;
    for (std::uint32_t k = 0; k < std::min<std::uint32_t>(n, 6); ++k) OV_TRY(read_field(r, static_cast<int>(k), m));
    if (n < 6)
      return Error("invalid length " + std::to_string(n) + ", expected struct SeriesMeta with 6 elements");
    if (n > 6) return Error("array had incorrect length, expected 6");
    return m;
  }
  if (top.kind == Val::Map) {
    bool seen[6] = {};
    for (std::uint32_t k = 0; k < top.len; ++k) {
      OV_ASSIGN_OR_RETURN(Val key, r.head());
      int idx = -1;
      if (key.kind == Val::Str || key.kind == Val::Bin) {
        for (int f = 0; f < 6; ++f)
          if (key.bytes == kFieldNames[f]) idx = f;
      } else if (key.kind == Val::Uint) {
        if (key.u < 6) idx = static_cast<int>(key.u);
      } else {
        return invalid_type(key, "field identifier");
      }
      if (idx < 0) {
        OV_ASSIGN_OR_RETURN(Val skipped, r.head());
        OV_TRY(r.skip_body(skipped, 1));
        continue;
      }
      if (seen[idx]) return Error(std::string("duplicate field `") + kFieldNames[idx] + "`");
      seen[idx] = true;
      OV_TRY(read_field(r, idx, m));
    }
    for (int f = 0; f < 6; ++f)
      if (!seen[f]) return Error(std::string("missing field `") + kFieldNames[f] + "`");
    return m;
  }
  return invalid_type(top, "struct SeriesMeta");
}

}  // namespace ov::tsdb
