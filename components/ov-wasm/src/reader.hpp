// Bounds-checked reading of the binary format. Every read checks against the
// end of the current section or body first; a fault throws CompileFault,
// which compile_module turns into its error text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ov::wasm {

struct CompileFault {
  std::string message;
};

[[noreturn]] inline void fault_at(std::size_t offset, std::string_view what) {
  throw CompileFault{fmt::format("{} (at offset {})", what, offset)};
}

class Reader {
 public:
  Reader(const std::uint8_t* base, std::size_t begin, std::size_t end) : base_(base), pos_(begin), end_(end) {}

  std::size_t offset() const { return pos_; }
  std::size_t end() const { return end_; }
  bool done() const { return pos_ >= end_; }
  std::size_t remaining() const { return end_ - pos_; }

  [[noreturn]] void fail(std::string_view what) const { fault_at(pos_, what); }

  std::uint8_t byte() {
    if (pos_ >= end_) fail("unexpected end of section or function");
    return base_[pos_++];
  }
  std::uint8_t peek() const {
    if (pos_ >= end_) fail("unexpected end of section or function");
    return base_[pos_];
  }

  std::uint32_t u32() { return static_cast<std::uint32_t>(leb(32, false)); }
  std::int32_t s32() { return static_cast<std::int32_t>(leb(32, true)); }
  std::int64_t s33() { return static_cast<std::int64_t>(leb(33, true)); }
  std::int64_t s64() { return static_cast<std::int64_t>(leb(64, true)); }

  // A little-endian fixed-width value (float bits, the header words).
  template <class T>
  T fixed() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, base_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::uint32_t fixed32() { return fixed<std::uint32_t>(); }
  std::uint64_t fixed64() { return fixed<std::uint64_t>(); }

  // A byte run of n bytes; returns its start offset.
  std::size_t skip(std::size_t n) {
    need(n);
    std::size_t at = pos_;
    pos_ += n;
    return at;
  }
  const std::uint8_t* at(std::size_t offset) const { return base_ + offset; }

  // A length-prefixed UTF-8 name.
  std::string name() {
    std::uint32_t n = u32();
    std::size_t at = skip(n);
    std::string_view s(reinterpret_cast<const char*>(base_ + at), n);
    if (!valid_utf8(s)) fault_at(at, "malformed UTF-8 encoding");
    return std::string(s);
  }

  // A count that cannot exceed what the remaining bytes could hold (each
  // item takes at least `min_item_bytes`), nor `cap`.
  std::uint32_t count(std::uint32_t cap, std::string_view what, std::size_t min_item_bytes = 1) {
    std::size_t at = pos_;
    std::uint32_t n = u32();
    if (n > cap) fault_at(at, fmt::format("too many {} ({}, limit {})", what, n, cap));
    if (min_item_bytes && std::uint64_t(n) * min_item_bytes > remaining())
      fault_at(at, "unexpected end of section or function");
    return n;
  }

  static bool valid_utf8(std::string_view s);

 private:
  void need(std::size_t n) const {
    if (n > end_ - pos_) fail("unexpected end of section or function");
  }

  std::uint64_t leb(unsigned bits, bool is_signed) {
    const unsigned max_bytes = (bits + 6) / 7;
    std::uint64_t result = 0;
    unsigned shift = 0;
    std::size_t start = pos_;
    for (unsigned i = 0;; ++i) {
      std::uint8_t b = byte();
      if (i == max_bytes - 1) {
        if (b & 0x80) fault_at(start, "integer representation too long");
        unsigned used = bits - shift;  // payload bits still meaningful, 1..7
        if (!is_signed) {
          if (used < 7 && (b >> used) != 0) fault_at(start, "integer too large");
        } else {
          std::uint8_t mask = std::uint8_t((0x7F >> (used - 1)) << (used - 1));
          if ((b & mask) != 0 && (b & mask) != mask) fault_at(start, "integer too large");
        }
      }
      result |= std::uint64_t(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        if (is_signed && shift < 64 && (b & 0x40)) result |= ~std::uint64_t(0) << shift;
        break;
      }
    }
    return result;
  }

  const std::uint8_t* base_;
  std::size_t pos_;
  std::size_t end_;
};

inline bool Reader::valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    unsigned len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (unsigned k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace ov::wasm
