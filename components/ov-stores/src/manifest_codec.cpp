// MessagePack form of BlobManifest. Kept self-contained: the blob digest is
// the SHA-256 of exactly these bytes, so their layout must never drift.
#include <cstring>

#include "ov/stores/blob.hpp"

namespace ov::stores {

namespace {

constexpr std::string_view kEof = "IO error while reading data: failed to fill whole buffer";
constexpr int kMaxSkipDepth = 64;

void put_be(std::string& out, std::uint8_t marker, std::uint64_t v, int n) {
  out.push_back(static_cast<char>(marker));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void write_uint(std::string& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xFF) {
    put_be(out, 0xcc, v, 1);
  } else if (v <= 0xFFFF) {
    put_be(out, 0xcd, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    put_be(out, 0xce, v, 4);
  } else {
    put_be(out, 0xcf, v, 8);
  }
}

Status write_str(std::string& out, std::string_view s) {
  const std::uint64_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xFF) {
    put_be(out, 0xd9, n, 1);
  } else if (n <= 0xFFFF) {
    put_be(out, 0xda, n, 2);
  } else if (n <= 0xFFFFFFFFull) {
    put_be(out, 0xdb, n, 4);
  } else {
    return Error("text too long for MessagePack");
  }
  out.append(s);
  return {};
}

Status write_array_header(std::string& out, std::uint64_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xFFFF) {
    put_be(out, 0xdc, n, 2);
  } else if (n <= 0xFFFFFFFFull) {
    put_be(out, 0xdd, n, 4);
  } else {
    return Error("sequence too long for MessagePack");
  }
  return {};
}

class In {
 public:
  explicit In(std::string_view b) : b_(b) {}

  Result<std::uint8_t> byte() {
    if (pos_ >= b_.size()) return Error(std::string(kEof));
    return static_cast<std::uint8_t>(b_[pos_++]);
  }
  Result<std::uint8_t> peek() {
    if (pos_ >= b_.size()) return Error(std::string(kEof));
    return static_cast<std::uint8_t>(b_[pos_]);
  }
  Result<std::uint64_t> be(int n) {
    if (b_.size() - pos_ < static_cast<std::size_t>(n)) return Error(std::string(kEof));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b_[pos_++]);
    return v;
  }
  Result<std::string_view> body(std::uint64_t n) {
    if (b_.size() - pos_ < n) return Error(std::string(kEof));
    auto v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  static std::string what(std::uint8_t m) {
    if (m <= 0x7f || m == 0xcc || m == 0xcd || m == 0xce || m == 0xcf) return "unsigned integer";
    if (m >= 0xe0 || (m >= 0xd0 && m <= 0xd3)) return "integer";
    if (m >= 0x80 && m <= 0x8f) return "map";
    if (m >= 0x90 && m <= 0x9f) return "sequence";
    if (m >= 0xa0 && m <= 0xbf) return "string";
    if (m == 0xc0) return "unit value";
    if (m == 0xc2 || m == 0xc3) return "boolean";
    if (m == 0xca || m == 0xcb) return "floating point";
    if (m >= 0xc4 && m <= 0xc6) return "byte array";
    if (m == 0xd9 || m == 0xda || m == 0xdb) return "string";
    if (m == 0xdc || m == 0xdd) return "sequence";
    if (m == 0xde || m == 0xdf) return "map";
    return "extension";
  }
  static Error invalid(std::uint8_t m, std::string_view expected) {
    return Error("invalid type: " + what(m) + ", expected " + std::string(expected));
  }

  Result<std::uint64_t> uint(std::string_view expected, std::uint64_t max) {
    OV_ASSIGN_OR_RETURN(std::uint8_t m, byte());
    std::uint64_t v;
    if (m <= 0x7f) {
      v = m;
    } else if (m >= 0xcc && m <= 0xcf) {
      OV_ASSIGN_OR_RETURN(v, be(1 << (m - 0xcc)));
    } else if (m >= 0xd0 && m <= 0xd3) {
      OV_ASSIGN_OR_RETURN(std::uint64_t raw, be(1 << (m - 0xd0)));
      int bits = 8 << (m - 0xd0);
      bool neg = bits < 64 ? ((raw >> (bits - 1)) & 1) : (raw >> 63);
      if (neg) return Error("invalid value: integer, expected " + std::string(expected));
      v = raw;
    } else if (m >= 0xe0) {
      return Error("invalid value: integer, expected " + std::string(expected));
    } else {
      return invalid(m, expected);
    }
    if (v > max) return Error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
    return v;
  }

  Result<std::string_view> str() {
    OV_ASSIGN_OR_RETURN(std::uint8_t m, byte());
    std::uint64_t n;
    if (m >= 0xa0 && m <= 0xbf) {
      n = m & 0x1f;
    } else if (m >= 0xd9 && m <= 0xdb) {
      OV_ASSIGN_OR_RETURN(n, be(1 << (m - 0xd9)));
    } else {
      return invalid(m, "a string");
    }
    return body(n);
  }

  Result<std::uint32_t> array_header(std::string_view expected) {
    OV_ASSIGN_OR_RETURN(std::uint8_t m, byte());
    if (m >= 0x90 && m <= 0x9f) return static_cast<std::uint32_t>(m & 0x0f);
    if (m == 0xdc) {
      OV_ASSIGN_OR_RETURN(std::uint64_t n, be(2));
      return static_cast<std::uint32_t>(n);
    }
    if (m == 0xdd) {
      OV_ASSIGN_OR_RETURN(std::uint64_t n, be(4));
      return static_cast<std::uint32_t>(n);
    }
    return invalid(m, expected);
  }

  Result<std::uint32_t> map_header() {
    OV_ASSIGN_OR_RETURN(std::uint8_t m, byte());
    if (m >= 0x80 && m <= 0x8f) return static_cast<std::uint32_t>(m & 0x0f);
    if (m == 0xde) {
      OV_ASSIGN_OR_RETURN(std::uint64_t n, be(2));
      return static_cast<std::uint32_t>(n);
    }
    if (m == 0xdf) {
      OV_ASSIGN_OR_RETURN(std::uint64_t n, be(4));
      return static_cast<std::uint32_t>(n);
    }
    return invalid(m, "a map");
  }

  // Skips one value of any kind; nesting is bounded.
  Status skip(int depth) {
    if (depth > kMaxSkipDepth) return Error("depth limit exceeded");
    OV_ASSIGN_OR_RETURN(std::uint8_t m, byte());
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return {};
    if (m == 0xc1) return Error("wrong msgpack marker Reserved");
    std::uint64_t items = 0;
    if (m >= 0x80 && m <= 0x8f) {
      items = 2 * static_cast<std::uint64_t>(m & 0x0f);
    } else if (m >= 0x90 && m <= 0x9f) {
      items = m & 0x0f;
    } else if (m >= 0xa0 && m <= 0xbf) {
      return body(m & 0x1f).ok() ? Status() : Status(Error(std::string(kEof)));
    } else {
      switch (m) {
        case 0xc4: case 0xc5: case 0xc6: case 0xd9: case 0xda: case 0xdb: {
          int w = (m <= 0xc6) ? (1 << (m - 0xc4)) : (1 << (m - 0xd9));
          OV_ASSIGN_OR_RETURN(std::uint64_t n, be(w));
          OV_TRY(body(n));
          return {};
        }
        case 0xc7: case 0xc8: case 0xc9: {
          OV_ASSIGN_OR_RETURN(std::uint64_t n, be(1 << (m - 0xc7)));
          OV_TRY(body(n + 1));
          return {};
        }
        case 0xca: OV_TRY(body(4)); return {};
        case 0xcb: OV_TRY(body(8)); return {};
        case 0xcc: case 0xcd: case 0xce: case 0xcf: OV_TRY(body(1u << (m - 0xcc))); return {};
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: OV_TRY(body(1u << (m - 0xd0))); return {};
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: OV_TRY(body(1 + (1u << (m - 0xd4)))); return {};
        case 0xdc: case 0xdd: {
          OV_ASSIGN_OR_RETURN(items, be(m == 0xdc ? 2 : 4));
          break;
        }
        case 0xde: case 0xdf: {
          OV_ASSIGN_OR_RETURN(std::uint64_t n, be(m == 0xde ? 2 : 4));
          items = 2 * n;
          break;
        }
        default: return Error("wrong msgpack marker");
      }
    }
    for (std::uint64_t i = 0; i < items; ++i) OV_TRY(skip(depth + 1));
    return {};
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

Result<std::vector<std::string>> read_str_list(In& in) {
  OV_ASSIGN_OR_RETURN(std::uint32_t n, in.array_header("a sequence"));
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(std::string_view s, in.str());
    out.emplace_back(s);
  }
  return out;
}

Result<std::vector<std::uint32_t>> read_u32_list(In& in) {
  OV_ASSIGN_OR_RETURN(std::uint32_t n, in.array_header("a sequence"));
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(std::uint64_t v, in.uint("u32", UINT32_MAX));
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

}  // namespace

Result<std::string> encode_blob_manifest_msgpack(const BlobManifest& m) {
  std::string out;
  out.push_back(static_cast<char>(0x84));
  OV_TRY(write_str(out, "chunks"));
  OV_TRY(write_array_header(out, m.chunks.size()));
  for (const auto& c : m.chunks) OV_TRY(write_str(out, c));
  OV_TRY(write_str(out, "chunk_lens"));
  OV_TRY(write_array_header(out, m.chunk_lens.size()));
  for (auto l : m.chunk_lens) write_uint(out, l);
  OV_TRY(write_str(out, "len"));
  write_uint(out, m.len);
  OV_TRY(write_str(out, "chunk_size"));
  write_uint(out, m.chunk_size);
  return out;
}

Result<BlobManifest> decode_blob_manifest_msgpack(std::string_view bytes) {
  In in(bytes);
  OV_ASSIGN_OR_RETURN(std::uint8_t marker, in.peek());
  BlobManifest m;
  bool is_array = (marker >= 0x90 && marker <= 0x9f) || marker == 0xdc || marker == 0xdd;
  bool is_map = (marker >= 0x80 && marker <= 0x8f) || marker == 0xde || marker == 0xdf;
  if (is_array) {
    OV_ASSIGN_OR_RETURN(std::uint32_t n, in.array_header("struct BlobManifest"));
    if (n != 4) {
      return Error("invalid length " + std::to_string(n) + ", expected struct BlobManifest with 4 elements");
    }
    OV_ASSIGN_OR_RETURN(m.chunks, read_str_list(in));
    OV_ASSIGN_OR_RETURN(m.chunk_lens, read_u32_list(in));
    OV_ASSIGN_OR_RETURN(m.len, in.uint("u64", UINT64_MAX));
    OV_ASSIGN_OR_RETURN(std::uint64_t cs, in.uint("u32", UINT32_MAX));
    m.chunk_size = static_cast<std::uint32_t>(cs);
    return m;
  }
  if (!is_map) return In::invalid(marker, "struct BlobManifest");
  OV_ASSIGN_OR_RETURN(std::uint32_t n, in.map_header());
  static const char* names[4] = {"chunks", "chunk_lens", "len", "chunk_size"};
  bool seen[4] = {false, false, false, false};
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(std::string_view key, in.str());
    int f = -1;
    for (int k = 0; k < 4; ++k) {
      if (key == names[k]) f = k;
    }
    if (f < 0) {
      OV_TRY(in.skip(1));
      continue;
    }
    if (seen[f]) return Error(std::string("duplicate field `") + names[f] + "`");
    seen[f] = true;
    if (f == 0) {
      OV_ASSIGN_OR_RETURN(m.chunks, read_str_list(in));
    } else if (f == 1) {
      OV_ASSIGN_OR_RETURN(m.chunk_lens, read_u32_list(in));
    } else if (f == 2) {
      OV_ASSIGN_OR_RETURN(m.len, in.uint("u64", UINT64_MAX));
    } else {
      OV_ASSIGN_OR_RETURN(std::uint64_t cs, in.uint("u32", UINT32_MAX));
      m.chunk_size = static_cast<std::uint32_t>(cs);
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (!seen[k]) return Error(std::string("missing field `") + names[k] + "`");
  }
  return m;
}

}  // namespace ov::stores
