#include "server/obs/remote_write.hpp"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ov/util/text.hpp"

namespace ov::server::obs {
namespace {

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Delimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

const char* wire_name(std::uint32_t w) {
  static const char* names[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return w < 6 ? names[w] : "?";
}

constexpr int kGroupDepthLimit = 100;

// A decoding failure: the cause and the fields being decoded, outermost first.
struct DecodeFailure {
  std::string cause;
  std::vector<std::string> path;
};

struct Key {
  std::uint32_t field;
  std::uint32_t wire;
};

// Reads one WriteRequest. `limit` is the end of the message being read; the
// reads themselves check against the end of the whole buffer, so a field that
// runs past its message's declared length is "delimited length exceeded".
class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  WriteRequest write_request() {
    WriteRequest req;
    message(end_, [&](Key key) {
      if (key.field != 1) return false;
      in_field("WriteRequest.timeseries", key, Delimited, [&] { req.timeseries.push_back(time_series()); });
      return true;
    });
    return req;
  }

 private:
  [[noreturn]] void fail(std::string cause) { throw DecodeFailure{std::move(cause), path_}; }
  std::size_t left() const { return std::size_t(end_ - p_); }

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) fail("invalid varint");
      std::uint8_t b = *p_++;
      if (i == 9 && b > 1) fail("invalid varint");
      v |= std::uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    fail("invalid varint");
  }

  Key key() {
    std::uint64_t k = varint();
    if (k > std::numeric_limits<std::uint32_t>::max()) fail("invalid key value: " + std::to_string(k));
    auto wire = std::uint32_t(k & 7);
    if (wire > 5) fail("invalid wire type value: " + std::to_string(wire));
    if ((k >> 3) == 0) fail("invalid tag value: 0");
    return {std::uint32_t(k >> 3), wire};
  }

  const std::uint8_t* delimited_end() {
    std::uint64_t len = varint();
    if (len > left()) fail("buffer underflow");
    return p_ + len;
  }

  std::string text() {
    const std::uint8_t* e = delimited_end();
    std::string_view s(reinterpret_cast<const char*>(p_), std::size_t(e - p_));
    p_ = e;
    if (!ov::util::valid_utf8(s)) fail("invalid string value: data is not UTF-8 encoded");
    return std::string(s);
  }

  double fixed64_double() {
    if (left() < 8) fail("buffer underflow");
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p_[i];
    p_ += 8;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  void skip(Key k, int depth) {
    switch (k.wire) {
      case Varint: varint(); return;
      case Fixed64:
        if (left() < 8) fail("buffer underflow");
        p_ += 8;
        return;
      case Fixed32:
        if (left() < 4) fail("buffer underflow");
        p_ += 4;
        return;
      case Delimited: p_ = delimited_end(); return;
      case StartGroup:
        if (depth >= kGroupDepthLimit) fail("recursion limit reached");
        for (;;) {
          Key inner = key();
          if (inner.wire == EndGroup) {
            if (inner.field != k.field) fail("unexpected end group tag");
            return;
          }
          skip(inner, depth + 1);
        }
      default: fail("unexpected end group tag");
    }
  }

  // Fields up to `limit`; `known` reads a field it knows and returns true.
  template <class Known>
  void message(const std::uint8_t* limit, Known known) {
    while (p_ < limit) {
      Key k = key();
      if (!known(k)) skip(k, 0);
      if (p_ > limit) fail("delimited length exceeded");
    }
  }

  template <class Read>
  void in_field(const char* name, Key k, std::uint32_t want, Read read) {
    path_.emplace_back(name);
    if (k.wire != want)
      fail(std::string("invalid wire type: ") + wire_name(k.wire) + " (expected " + wire_name(want) + ")");
    read();
    path_.pop_back();
  }

  template <class Fill>
  void nested(Fill fill) {
    const std::uint8_t* e = delimited_end();
    message(e, fill);
    if (p_ != e) fail("delimited length exceeded");
  }

  PromTimeSeries time_series() {
    PromTimeSeries ts;
    nested([&](Key k) {
      if (k.field == 1)
        in_field("TimeSeries.labels", k, Delimited, [&] { ts.labels.push_back(label()); });
      else if (k.field == 2)
        in_field("TimeSeries.samples", k, Delimited, [&] { ts.samples.push_back(sample()); });
      else
        return false;
      return true;
    });
    return ts;
  }

  PromLabel label() {
    PromLabel l;
    nested([&](Key k) {
      if (k.field == 1)
        in_field("Label.name", k, Delimited, [&] { l.name = text(); });
      else if (k.field == 2)
        in_field("Label.value", k, Delimited, [&] { l.value = text(); });
      else
        return false;
      return true;
    });
    return l;
  }

  PromSample sample() {
    PromSample s;
    nested([&](Key k) {
      if (k.field == 1)
        in_field("Sample.value", k, Fixed64, [&] { s.value = fixed64_double(); });
      else if (k.field == 2)
        in_field("Sample.timestamp", k, Varint, [&] { s.timestamp_ms = std::int64_t(varint()); });
      else
        return false;
      return true;
    });
    return s;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::vector<std::string> path_;
};

std::int64_t saturating_ms_to_ns(std::int64_t ms) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(ms, std::int64_t(1'000'000), &out))
    return ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

constexpr std::uint64_t kHourNs = 3'600'000'000'000ull;
}  // namespace

ov::Result<WriteRequest> decode_write_request(std::string_view bytes) {
  try {
    return Decoder(bytes).write_request();
  } catch (const DecodeFailure& f) {
    std::string msg = "failed to decode Protobuf message: ";
    for (const auto& p : f.path) msg += p + ": ";
    return ov::Error(msg + f.cause);
  }
}

ov::Result<WriteRequest> decode_remote_write(std::string_view body) {
  std::size_t declared = 0;
  bool too_large = false;
  std::string plain;
  bool decompressed = false;
  if (snappy::GetUncompressedLength(body.data(), body.size(), &declared)) {
    // The block header is checked before the decompressor allocates it.
    if (declared > kMaxRemoteWriteBytes)
      too_large = true;
    else
      decompressed = snappy::Uncompress(body.data(), body.size(), &plain);
  }
  if (decompressed) {
    if (auto r = decode_write_request(plain); r.ok()) return r;
  }
  auto raw = decode_write_request(body);
  if (raw.ok()) return raw;
  if (too_large)
    return ov::Error("decode remote_write WriteRequest: decompressed size " + std::to_string(declared) +
                     " exceeds " + std::to_string(kMaxRemoteWriteBytes));
  return ov::Error("decode remote_write WriteRequest: " + raw.message());
}

std::string remote_write_series_key(const std::vector<PromLabel>& labels) {
  std::string name;
  std::vector<std::pair<std::string_view, std::string_view>> rest;
  for (const auto& l : labels) {
    if (l.name == "__name__")
      name = l.value;
    else
      rest.emplace_back(l.name, l.value);
  }
  if (name.empty() || rest.empty()) return name;
  std::sort(rest.begin(), rest.end());
  std::string key = name + "{";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i) key += ',';
    key.append(rest[i].first).append("=\"").append(rest[i].second).append("\"");
  }
  return key + "}";
}

ov::Result<RemoteWriteCounts> ingest_remote_write(ov::tsdb::TsdbStore& store, const WriteRequest& req) {
  static const std::vector<std::string> kFields{"value"};
  struct Batch {
    std::string key;
    std::vector<ov::tsdb::SeriesPoint> points;
  };
  std::vector<Batch> batches;
  for (const auto& ts : req.timeseries) {
    std::string key = remote_write_series_key(ts.labels);
    if (key.empty() || ts.samples.empty()) continue;
    Batch b{std::move(key), {}};
    b.points.reserve(ts.samples.size());
    for (const auto& s : ts.samples) b.points.push_back({saturating_ms_to_ns(s.timestamp_ms), {s.value}});
    batches.push_back(std::move(b));
  }
  // All series in one write transaction and one sync, instead of one each.
  // A series the store refuses ends the request; the series before it are
  // still stored (written again in a transaction of their own).
  auto write = [&](std::size_t upto, std::size_t& failed_at) -> ov::Status {
    auto txn = store.kv.begin_write();
    if (!txn.ok()) return txn.error();
    for (std::size_t i = 0; i < upto; ++i) {
      auto st = ov::tsdb::append_batch_in_txn(*txn, batches[i].key, 1, kHourNs, kFields, batches[i].points);
      if (!st.ok()) {
        txn->abort();
        failed_at = i;
        return ov::Error(st.error().text());
      }
    }
    if (auto c = txn->commit(ov::kvs::Durability::Immediate); !c.ok())
      return ov::Error(ov::tsdb::TsdbError::kvs(c.message()).text());
    return {};
  };
  std::size_t failed_at = batches.size();
  auto st = write(batches.size(), failed_at);
  if (!st.ok()) {
    if (failed_at > 0 && failed_at < batches.size()) {
      std::size_t again = batches.size();
      if (auto kept = write(failed_at, again); !kept.ok()) return kept.error();
    }
    return st.error();
  }
  RemoteWriteCounts counts;
  for (const auto& b : batches) counts.series += 1, counts.samples += b.points.size();
  return counts;
}

}  // namespace ov::server::obs
