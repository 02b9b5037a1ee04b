// Low-level MessagePack writer and bounded reader.
//
// The writer always picks the smallest header/integer form for the value,
// writes every f64 as float 64 (0xcb) and every f32 as float 32 (0xca), even
// when the value is integral. The reader never trusts a declared length for
// memory, bounds nesting with a signed 16-bit budget and reports errors with
// fixed texts that end up in replies and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Appends MessagePack to a byte buffer, either its own or one the caller
// owns. Operations do not return errors one by one: a value that cannot be
// written (a length of 2^32 or more, or the buffer failing to grow) makes
// the writer fail, further writes are ignored, and status() reports it.
class Writer {
 public:
  Writer() : out_(&own_) {}
  explicit Writer(Bytes& sink) : out_(&sink) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& o) noexcept;
  Writer& operator=(Writer&&) = delete;

  void write_nil();
  void write_bool(bool v);
  void write_uint(std::uint64_t v);
  // Non-negative values take the unsigned forms.
  void write_int(std::int64_t v);
  void write_f64(double v);
  void write_f32(float v);
  void write_str(std::string_view s);
  void write_bin(ByteView b);
  void write_bin(std::string_view b) { write_bin(as_bytes(b)); }
  void write_bin_header(std::size_t n);
  void write_array_header(std::size_t n);
  void write_map_header(std::size_t n);
  // Bytes already in MessagePack form, copied unchanged.
  void write_raw(ByteView b);
  // Room for n more bytes, a hint only: without the memory the buffer grows
  // as it goes.
  void reserve_more(std::size_t n);

  bool ok() const { return error_.empty(); }
  ov::Status status() const;
  void fail(std::string message);

  const Bytes& bytes() const { return *out_; }
  Bytes take() { Bytes b = std::move(*out_); out_->clear(); return b; }
  std::size_t size() const { return out_->size(); }

 private:
  void put(std::uint8_t b);
  void put_be(std::uint8_t marker, std::uint64_t v, int nbytes);
  void put_bytes(const std::uint8_t* p, std::size_t n);
  bool check_len(std::size_t n);

  Bytes own_;
  Bytes* out_;
  std::string error_;
};

// What a marker byte starts.
enum class Family : std::uint8_t {
  Nil, Reserved, Bool, UInt, Int, F32, F64, Str, Bin, Ext, Array, Map,
};

// A marker together with the fixed-size data that follows it (the number,
// or the length of a str/bin/ext body or the count of an array/map). The
// body of a str/bin/ext (and the type byte of an ext) is not read yet.
struct Head {
  std::uint8_t marker = 0;
  Family family = Family::Nil;
  std::uint8_t width = 0;   // bits of an integer as encoded (8 for fixints)
  bool b = false;           // Bool
  std::uint64_t u = 0;      // UInt
  std::int64_t i = 0;       // Int
  float f32 = 0;            // F32
  double f64 = 0;           // F64
  std::uint32_t len = 0;    // Str/Bin/Ext body length, Array/Map count
};

Family family_of(std::uint8_t marker);
// The marker's name in "wrong msgpack marker {}": "FixStr(3)", "U16", "Null".
std::string marker_name(std::uint8_t marker);

// Nesting budget the log replay and other readers start from.
inline constexpr std::int16_t kDefaultDepth = 1024;

namespace msg {
inline constexpr std::string_view kMarkerEof =
    "IO error while reading marker: failed to fill whole buffer";
inline constexpr std::string_view kDataEof =
    "IO error while reading data: failed to fill whole buffer";
inline constexpr std::string_view kBodyEof =
    "IO error while reading data: unexpected end of file";
inline constexpr std::string_view kReserved = "wrong msgpack marker Reserved";
inline constexpr std::string_view kDepth = "depth limit exceeded";
inline constexpr std::string_view kTooLarge = "request too large to decode";
}  // namespace msg

// What one decode may build in memory: the decoders charge every buffer they
// allocate (a container's storage as it grows, a text, a map node), so a
// small input of many tiny values (4 MB of nils is 4M tree nodes of 120
// bytes) cannot ask for gigabytes.
// The budget of an input is a multiple of its length with a floor, at most
// the process cap; running out fails with msg::kTooLarge. Not thread-safe;
// one decode owns one budget.
class DecodeBudget {
 public:
  // A node of the buffered tree is 120 bytes and a JSON node 136, so a
  // request of tiny values legitimately takes a few hundred times its size;
  // the floor keeps such requests of a few hundred KB working.
  static constexpr std::size_t kFloor = 128u << 20;
  static constexpr std::size_t kPerInputByte = 32;
  static constexpr std::size_t kDefaultCap = std::size_t(1) << 30;

  explicit DecodeBudget(std::size_t bytes) : left_(bytes) {}
  // max(kFloor, kPerInputByte x len), at most decode_budget_cap().
  static DecodeBudget for_input(std::size_t len);
  ov::Status charge(std::size_t bytes) {
    if (bytes <= left_) {
      left_ -= bytes;
      return {};
    }
    left_ = 0;
    return ov::Error(std::string(msg::kTooLarge), ov::ErrorCode::LimitExceeded);
  }
  // A vector of `size` elements of `elem` bytes with room for `capacity` is
  // to take one more: a full one doubles, and holds both buffers while it
  // moves, so the whole new buffer is charged.
  ov::Status charge_growth(std::size_t size, std::size_t capacity, std::size_t elem) {
    if (size < capacity) return {};
    return charge((capacity ? 2 * capacity : 1) * elem);
  }
  std::size_t left() const { return left_; }

 private:
  std::size_t left_;
};

// The process-wide cap of every decode budget; set once at start-up from
// the settings, before any decoding (kDefaultCap until then).
void set_decode_budget_cap(std::size_t bytes);
std::size_t decode_budget_cap();

// A reader over a borrowed byte range. It holds at most one peeked marker
// (a marker already taken from the input by a decoder that had to look at
// it) and a nesting budget shared by every decoder working on it.
class Reader {
 public:
  explicit Reader(ByteView in, std::int16_t depth = kDefaultDepth)
      : in_(in), depth_(depth), budget_(DecodeBudget::for_input(in.size())) {}
  explicit Reader(std::string_view in, std::int16_t depth = kDefaultDepth)
      : Reader(as_bytes(in), depth) {}

  // Next marker, left in the peek slot.
  ov::Result<std::uint8_t> peek_marker();
  // Takes the peeked marker, or reads one byte.
  ov::Result<std::uint8_t> read_marker();
  // Puts a marker (just taken) back into the peek slot.
  void put_back(std::uint8_t marker) { peeked_ = marker; }
  bool has_peeked() const { return peeked_.has_value(); }

  // Marker plus its fixed-size data. The reserved byte 0xc1 fails.
  ov::Result<Head> read_head();
  // Completes a head that was read from a marker the caller already holds.
  ov::Result<Head> head_from_marker(std::uint8_t marker);
  // The type byte of an ext, read after its head.
  ov::Result<std::int8_t> read_ext_type();
  // The body of a str/bin/ext of n bytes, borrowed from the input.
  ov::Result<ByteView> read_body(std::uint32_t n);

  // Typed reads. Each accepts what its kind allows and otherwise fails with
  // "invalid type: {found}, expected {expected}" (or "invalid value" when
  // the kind fits but the value does not). Number and boolean reads refuse
  // a str, bin, array, map or ext at its marker with "wrong msgpack marker
  // {name}"; the text/bytes/sequence reads take a depth unit before refusing
  // a container.
  ov::Status read_nil();
  ov::Result<bool> read_bool();
  // Any integer that fits; `expected` names the width ("u8", "u64", "usize").
  ov::Result<std::uint64_t> read_uint(std::string_view expected = "u64",
                                      std::uint64_t max = UINT64_MAX);
  ov::Result<std::int64_t> read_int(std::string_view expected = "i64",
                                    std::int64_t min = INT64_MIN,
                                    std::int64_t max = INT64_MAX);
  // Any integer or float, converted.
  ov::Result<double> read_f64();
  ov::Result<float> read_f32();
  // Valid UTF-8 text from a str, or from a bin that is valid UTF-8.
  ov::Result<std::string_view> read_str();
  // Bytes of a bin or of a str (whatever its content).
  ov::Result<ByteView> read_bin();
  ov::Result<std::uint32_t> read_array_header();
  ov::Result<std::uint32_t> read_map_header();

  // The error for a value of the wrong kind whose head was just read:
  // "invalid type: {found}, expected {expected}". The body of a str/bin is
  // read (a str that is not UTF-8 gives the reader's UTF-8 error instead) and
  // an array/map/ext takes a depth unit first.
  ov::Error refuse(const Head& h, std::string_view expected);

  // Skips one whole value; containers take a unit of the budget each.
  ov::Status skip();

  // Nesting budget: enter() before reading inside a container or ext,
  // leave() after it.
  ov::Status enter();
  void leave() { ++depth_; }
  std::int16_t depth_budget() const { return depth_; }

  // The memory budget of everything decoded from this input.
  DecodeBudget& budget() { return budget_; }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return !peeked_ && pos_ == in_.size(); }
  ByteView input() const { return in_; }

 private:
  ov::Result<std::uint64_t> read_be(int nbytes);

  ByteView in_;
  std::size_t pos_ = 0;
  std::optional<std::uint8_t> peeked_;
  std::int16_t depth_;
  DecodeBudget budget_;
};

// Texts describing what was found, as they appear in decode errors.
std::string describe_head(const Head& h, ByteView body = {});
// Rust-style debug quoting of a text: "string \"...\"".
std::string describe_string(std::string_view s);
// Float as it appears in "floating point `{}`": shortest round-trip digits,
// never an exponent, always a decimal point when finite.
std::string describe_float(double v);
// Checks UTF-8; on failure returns the reader's error text.
std::optional<std::string> utf8_error(ByteView b);
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(ByteView b);

}  // namespace ov::codec
