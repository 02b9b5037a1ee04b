// Remote-write bodies: the protocol-buffers reader, Snappy blocks, series
// keys and the append to the time-series store.
#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <filesystem>

#include "server/obs/remote_write.hpp"

namespace {
using namespace ov::server::obs;

// A small protocol-buffers writer for the test bodies.
struct Pb {
  std::string out;
  Pb& varint(std::uint64_t v) {
    while (v >= 0x80) {
      out += char((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += char(v);
    return *this;
  }
  Pb& key(std::uint32_t field, std::uint32_t wire) { return varint((std::uint64_t(field) << 3) | wire); }
  Pb& bytes(std::uint32_t field, std::string_view b) {
    key(field, 2).varint(b.size());
    out += b;
    return *this;
  }
  Pb& f64(std::uint32_t field, double d) {
    key(field, 1);
    char raw[8];
    std::memcpy(raw, &d, 8);
    out.append(raw, 8);
    return *this;
  }
};

std::string label(std::string_view n, std::string_view v) { return Pb().bytes(1, n).bytes(2, v).out; }
std::string sample(double v, std::int64_t ts) {
  Pb p;
  p.f64(1, v).key(2, 0).varint(std::uint64_t(ts));
  return p.out;
}
std::string series(std::initializer_list<std::pair<const char*, const char*>> labels,
                   std::initializer_list<std::pair<double, std::int64_t>> samples) {
  Pb p;
  for (auto [n, v] : labels) p.bytes(1, label(n, v));
  for (auto [v, ts] : samples) p.bytes(2, sample(v, ts));
  return p.out;
}
std::string request(std::initializer_list<std::string> ts) {
  Pb p;
  for (const auto& s : ts) p.bytes(1, s);
  return p.out;
}
std::string snappy_of(const std::string& s) {
  std::string out;
  snappy::Compress(s.data(), s.size(), &out);
  return out;
}

TEST(RemoteWriteDecode, SnappyAndPlainBodiesDecodeAlike) {
  std::string body = request({series({{"__name__", "up"}, {"job", "b"}}, {{1.5, 1'700'000'000'000}, {2, -1}}),
                              series({{"__name__", "x"}}, {})});
  auto plain = decode_remote_write(body);
  auto packed = decode_remote_write(snappy_of(body));
  ASSERT_TRUE(plain.ok()) << plain.message();
  ASSERT_TRUE(packed.ok()) << packed.message();
  EXPECT_EQ(*plain, *packed);
  ASSERT_EQ(plain->timeseries.size(), 2u);
  const auto& ts = plain->timeseries[0];
  EXPECT_EQ(ts.labels, (std::vector<PromLabel>{{"__name__", "up"}, {"job", "b"}}));
  EXPECT_EQ(ts.samples, (std::vector<PromSample>{{1.5, 1'700'000'000'000}, {2, -1}}));
}

TEST(RemoteWriteDecode, UnknownFieldsAreSkipped) {
  Pb extra;
  extra.key(9, 0).varint(5).key(10, 5).out += std::string(4, 'x');
  extra.key(11, 3).key(12, 0).varint(1).key(11, 4);  // a group
  std::string body = extra.out + request({series({{"__name__", "up"}}, {{1, 2}})});
  auto r = decode_write_request(body);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->timeseries.size(), 1u);
}

TEST(RemoteWriteDecode, Errors) {
  std::string good = request({series({{"__name__", "up"}}, {{1, 2}})});
  std::string bad_utf8 = request({series({{"__name__", "\xff"}}, {{1, 2}})});
  // A label field whose inner string runs past the label's declared end.
  std::string overrun = request({Pb().bytes(1, Pb().key(1, 2).varint(3).out + "a").out + "bc"});
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {good.substr(0, good.size() - 3),
       "failed to decode Protobuf message: WriteRequest.timeseries: buffer underflow"},
      {request({Pb().bytes(2, sample(1, 2).substr(0, 5)).out}),
       "failed to decode Protobuf message: WriteRequest.timeseries: TimeSeries.samples: Sample.value: buffer underflow"},
      {bad_utf8,
       "failed to decode Protobuf message: WriteRequest.timeseries: TimeSeries.labels: Label.value: invalid string "
       "value: data is not UTF-8 encoded"},
      {Pb().key(1, 0).varint(1).out,
       "failed to decode Protobuf message: WriteRequest.timeseries: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {Pb().key(0, 0).varint(1).out, "failed to decode Protobuf message: invalid tag value: 0"},
      {Pb().varint((1 << 3) | 6).out, "failed to decode Protobuf message: invalid wire type value: 6"},
      {Pb().varint(std::uint64_t(1) << 33).out, "failed to decode Protobuf message: invalid key value: 8589934592"},
      {Pb().key(3, 4).out, "failed to decode Protobuf message: unexpected end group tag"},
      {std::string("\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11), "failed to decode Protobuf message: invalid varint"},
      {overrun,
       "failed to decode Protobuf message: WriteRequest.timeseries: TimeSeries.labels: delimited length exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = decode_write_request(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
    auto outer = decode_remote_write(c.body);
    ASSERT_FALSE(outer.ok());
    EXPECT_EQ(outer.message(), "decode remote_write WriteRequest: " + c.message);
  }
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += Pb().key(7, 3).out;
  EXPECT_NE(decode_write_request(deep).message().find("recursion limit reached"), std::string::npos);
}

TEST(RemoteWriteDecode, DeclaredSizeAboveTheCapIsRefusedBeforeDecompressing) {
  std::string header = Pb().varint(kMaxRemoteWriteBytes + 1).out + "\x00";
  auto r = decode_remote_write(header);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "decode remote_write WriteRequest: decompressed size 67108865 exceeds 67108864");
}

TEST(RemoteWriteKeys, LabelOrderAndMissingNames) {
  const struct {
    std::vector<PromLabel> labels;
    const char* key;
  } cases[] = {
      {{{"__name__", "requests_total"}, {"job", "api"}, {"code", "200"}}, R"(requests_total{code="200",job="api"})"},
      {{{"job", "b"}, {"instance", "a"}, {"__name__", "up"}}, R"(up{instance="a",job="b"})"},
      {{{"__name__", "up"}}, "up"},
      {{{"job", "b"}}, ""},
      {{{"__name__", ""}, {"job", "b"}}, ""},
      {{{"__name__", "a"}, {"__name__", "b"}, {"", "v"}, {"k", "x\"y"}}, R"(b{="v",k="x"y"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(remote_write_series_key(c.labels), c.key);
  }
}

TEST(RemoteWriteIngest, AppendsNamedSeriesWithSamples) {
  auto dir = std::filesystem::temp_directory_path() / ("ov-rw-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = ov::tsdb::open_series_store_in_dir(dir.string());
  ASSERT_TRUE(store.ok());
  auto req = decode_write_request(request({series({{"__name__", "up"}, {"job", "a"}}, {{1, 1'700'000'000'000}, {2, 1'700'000'000'001}, {3, 10'000'000'000'000}}),
                                           series({{"__name__", "up"}, {"job", "b"}}, {}),
                                           series({{"job", "c"}}, {{1, 1}})}));
  ASSERT_TRUE(req.ok());
  auto counts = ingest_remote_write(*store, *req);
  ASSERT_TRUE(counts.ok()) << counts.message();
  EXPECT_EQ(*counts, (RemoteWriteCounts{1, 3}));
  auto pts = ov::tsdb::ts_query_range(*store, R"(up{job="a"})", INT64_MIN, INT64_MAX);
  ASSERT_TRUE(pts.ok());
  ASSERT_EQ(pts->size(), 2u);  // the saturated third point sits at the exclusive end
  EXPECT_EQ((*pts)[0].ts, 1'700'000'000'000'000'000);
  auto meta = ov::tsdb::get_series_meta(*store, R"(up{job="a"})");
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->count, 3u);
  EXPECT_EQ((*meta)->max_ts, INT64_MAX);

  // A series the store refuses ends the request; the ones before it stay.
  ASSERT_TRUE(ov::tsdb::append_batch(*store, "taken", 2, 1, {"a", "b"}, {{1, {1, 2}}}).ok());
  auto mixed = decode_write_request(request({series({{"__name__", "before"}}, {{1, 1}}),
                                             series({{"__name__", "taken"}}, {{1, 2}}),
                                             series({{"__name__", "after"}}, {{1, 3}})}));
  ASSERT_TRUE(mixed.ok());
  auto refused = ingest_remote_write(*store, *mixed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "tsdb field-count mismatch: expected 2, got 1");
  EXPECT_EQ(ov::tsdb::ts_query_range(*store, "before", INT64_MIN, INT64_MAX)->size(), 1u);
  EXPECT_TRUE(ov::tsdb::ts_query_range(*store, "after", INT64_MIN, INT64_MAX)->empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
