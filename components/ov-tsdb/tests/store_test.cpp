#include "ov/tsdb/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include "ov/util/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace ov::tsdb;

namespace {

std::string hexs(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

class TsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_series_store_in_dir(dir_.string()).value();
  }
  void TearDown() override {
    store_ = TsdbStore{};
  }
  TsStatus append(const std::string& id, std::uint64_t nf, std::uint64_t bucket, std::vector<SeriesPoint> pts,
                  std::vector<std::string> names = {"v"}) {
    return append_batch(store_, id, nf, bucket, names, pts);
  }
  std::vector<std::int64_t> times(const std::string& id, std::int64_t from = INT64_MIN, std::int64_t to = INT64_MAX) {
    std::vector<std::int64_t> out;
    auto pts = ts_query_range(store_, id, from, to).value();
    for (auto& p : pts) out.push_back(p.ts);
    return out;
  }
  ov::util::testing::TempDir tmp_{"ov-tsdb-test"};
  const fs::path dir_ = tmp_.path;
  TsdbStore store_;
};

SeriesPoint pt(std::int64_t ts, double v) { return {ts, {v}}; }

}  // namespace

TEST_F(TsStoreTest, AppendsAndReadsInTimeOrderAcrossBatchesAndBuckets) {
  ASSERT_TRUE(append("cpu", 1, 10, {pt(25, 2.5), pt(5, 0.5), pt(15, 1.5), pt(5, 0.6)}).ok());
  ASSERT_TRUE(append("cpu", 1, 10, {pt(12, 1.2), pt(1000, 100)}).ok());
  auto pts = ts_query_range(store_, "cpu", 0, 2000).value();
  std::vector<std::int64_t> ts;
  for (auto& p : pts) ts.push_back(p.ts);
  EXPECT_EQ(ts, (std::vector<std::int64_t>{5, 5, 12, 15, 25, 1000}));
  EXPECT_EQ(pts[0].values[0], 0.5);  // equal timestamps keep append order
  EXPECT_EQ(pts[1].values[0], 0.6);
  auto meta = get_series_meta(store_, "cpu").value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->count, 6u);
  EXPECT_EQ(meta->min_ts, 5);
  EXPECT_EQ(meta->max_ts, 1000);
  // Half-open range: from included, to excluded; empty when from >= to.
  EXPECT_EQ(times("cpu", 12, 25), (std::vector<std::int64_t>{12, 15}));
  EXPECT_TRUE(times("cpu", 25, 25).empty());
  EXPECT_TRUE(times("cpu", 30, 10).empty());
  // Survives a reopen of the file.
  store_ = TsdbStore{};
  store_ = open_series_store((dir_ / "series.kvs").string()).value();
  EXPECT_EQ(times("cpu").size(), 6u);
}

TEST_F(TsStoreTest, RangesCrossingZeroReadNegativeTimestampsFirst) {
  ASSERT_TRUE(append("s", 1, 10, {pt(5, 2), pt(-5, 1), pt(-25, 0), pt(12, 3)}).ok());
  EXPECT_EQ(times("s"), (std::vector<std::int64_t>{-25, -5, 5, 12}));
  EXPECT_EQ(times("s", -10, 10), (std::vector<std::int64_t>{-5, 5}));
  EXPECT_EQ(times("s", -30, -1), (std::vector<std::int64_t>{-25, -5}));
  EXPECT_EQ(times("s", 0, 100), (std::vector<std::int64_t>{5, 12}));
}

TEST_F(TsStoreTest, BucketBoundariesAndDuplicates) {
  const std::uint64_t hour = 3'600'000'000'000;
  ASSERT_TRUE(append("h", 1, hour, {pt(3'599'999'999'999, 1), pt(3'600'000'000'000, 2)}).ok());
  ASSERT_TRUE(append("h", 1, hour, {pt(3'600'000'000'000, 2)}).ok());
  EXPECT_EQ(get_series_meta(store_, "h").value()->count, 3u);
  EXPECT_EQ(times("h"), (std::vector<std::int64_t>{3'599'999'999'999, 3'600'000'000'000, 3'600'000'000'000}));
  // Two chunks: deleting reports both.
  EXPECT_EQ(delete_series(store_, "h").value(), 2u);
  EXPECT_FALSE(get_series_meta(store_, "h").value());
  EXPECT_TRUE(times("h").empty());
  EXPECT_EQ(delete_series(store_, "h").value(), 0u);
  // Recreated with another field count.
  ASSERT_TRUE(append("h", 2, 5, {{1, {1.0, 2.0}}}).ok());
  EXPECT_EQ(get_series_meta(store_, "h").value()->n_fields, 2u);
}

TEST_F(TsStoreTest, RefusesBadAppendsWithoutWritingAnything) {
  ASSERT_TRUE(append("s", 1, 10, {}).ok());  // empty batch: nothing created
  EXPECT_FALSE(get_series_meta(store_, "s").value());

  struct Case {
    const char* what;
    std::uint64_t n_fields, bucket;
    std::vector<SeriesPoint> pts;
    std::string want;
  };
  std::vector<Case> cases = {
      {"one point too wide", 1, 10, {pt(1, 1), {2, {1.0, 2.0}}}, "tsdb field-count mismatch: expected 1, got 2"},
      {"zero bucket width", 1, 0, {pt(1, 1)}, "tsdb invalid append: bucket width must be at least 1 ns"},
      {"no fields", 0, 10, {{1, {}}}, "tsdb invalid append: a series needs at least one field"},
      {"too many fields", 256, 10, {{1, std::vector<double>(256, 0.0)}},
       "tsdb invalid append: a series has at most 255 fields"},
  };
  for (auto& c : cases) {
    auto st = append("s", c.n_fields, c.bucket, c.pts);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().text(), c.want) << c.what;
    EXPECT_FALSE(get_series_meta(store_, "s").value()) << c.what;
  }
  auto st = append(std::string(600, 'x'), 1, 10, {pt(1, 1)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, TsdbError::Kind::Kvs);

  // Existing series: other n_fields refused; other bucket width / names ignored.
  ASSERT_TRUE(append("s", 1, 10, {pt(1, 1)}, {"a"}).ok());
  auto mm = append("s", 2, 10, {{2, {1.0, 2.0}}});
  ASSERT_FALSE(mm.ok());
  EXPECT_EQ(mm.error().text(), "tsdb field-count mismatch: expected 1, got 2");
  ASSERT_TRUE(append("s", 1, 0, {pt(25, 1)}, {"b"}).ok());
  auto meta = get_series_meta(store_, "s").value();
  EXPECT_EQ(meta->bucket_ns, 10u);
  EXPECT_EQ(meta->field_names, std::vector<std::string>{"a"});
  EXPECT_EQ(meta->count, 2u);
}

TEST_F(TsStoreTest, ListsSeriesInIdOrderAndHandlesOddIds) {
  const std::vector<std::string> ids_in = {"b", std::string("a\0z", 3), "", "ab", "a"};  // one with a NUL byte
  for (const auto& id : ids_in) ASSERT_TRUE(append(id, 1, 10, {pt(1, 1)}).ok()) << id;
  auto ids = list_series(store_).value();
  EXPECT_EQ(ids, (std::vector<std::string>{"", "a", std::string("a\0z", 3), "ab", "b"}));
  // Series do not see each other's chunks ("a" vs "ab" share a prefix).
  EXPECT_EQ(times("a").size(), 1u);
}

TEST_F(TsStoreTest, FileWithoutSeriesTablesReadsAsEmpty) {
  auto other = ov::kvs::Store::open((dir_ / "shard.kvs").string(), {.tables = {{"nodes"}}}).value();
  auto r = other.begin_read().value();
  EXPECT_TRUE(list_series_in_txn(r).value().empty());
  EXPECT_FALSE(get_series_meta_in_txn(r, "x").value());
  EXPECT_TRUE(query_range_in_txn(r, "x", INT64_MIN, INT64_MAX).value().empty());
  r.end();
  // Appending inside the shard's own transaction creates the tables there.
  auto w = other.begin_write().value();
  ASSERT_TRUE(append_batch_in_txn(w, "m", 1, 10, {"v"}, {pt(3, 7)}).ok());
  ASSERT_TRUE(w.commit().ok());
  auto r2 = other.begin_read().value();
  EXPECT_EQ(list_series_in_txn(r2).value(), std::vector<std::string>{"m"});
  EXPECT_EQ(query_range_in_txn(r2, "m", 0, 10).value().at(0).values[0], 7.0);
  // The served store is untouched.
  EXPECT_TRUE(list_series(store_).value().empty());
}

TEST_F(TsStoreTest, UndecodableStoredValuesFailWithCodecErrors) {
  ASSERT_TRUE(append("c", 1, 10, {pt(1, 1)}).ok());
  {
    auto w = store_.kv.begin_write().value();
    auto chunks = w.table(kSeriesChunksTable).value();
    ASSERT_TRUE(w.put(chunks, ov::kvs::key::Builder().str("c").u64(0).take(), "abcd").ok());
    ASSERT_TRUE(w.commit().ok());
  }
  auto r = ts_query_range(store_, "c", 0, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "tsdb codec error: chunk blob shorter than header");
  // A damaged chunk past the range's end still fails the read (the scan runs to the last bucket).
  ASSERT_TRUE(append("d", 1, 10, {pt(1, 1), pt(55, 2)}).ok());
  {
    auto w = store_.kv.begin_write().value();
    auto chunks = w.table(kSeriesChunksTable).value();
    std::string blob = encode_series_chunk({55}, {2.0}, 1);
    ASSERT_TRUE(w.put(chunks, ov::kvs::key::Builder().str("d").u64(50).take(), blob.substr(0, 10)).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  auto d = ts_query_range(store_, "d", 0, 10);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "tsdb codec error: chunk blob truncated: have 10, need 21");
  auto a = append("c", 1, 10, {pt(2, 1)});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, TsdbError::Kind::Codec);
}

TEST_F(TsStoreTest, ConcurrentAppendsLoseNoPoints) {
  std::vector<std::thread> ws;
  for (int t = 0; t < 4; ++t)
    ws.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(append("shared", 1, 100, {pt(t * 1000 + i, i)}).ok());
    });
  for (auto& w : ws) w.join();
  EXPECT_EQ(get_series_meta(store_, "shared").value()->count, 100u);
  EXPECT_EQ(times("shared").size(), 100u);
}

TEST(TsChunkCodec, LayoutAndErrors) {
  std::string blob = encode_series_chunk({1, 2}, {0.5, 1.5}, 1);
  EXPECT_EQ(blob.size(), 37u);
  EXPECT_EQ(hexs(blob.substr(0, 5)), "02 00 00 00 01");
  auto d = decode_series_chunk(blob).value();
  EXPECT_EQ(d.ts, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(d.values, (std::vector<double>{0.5, 1.5}));

  struct Case {
    std::string blob;
    std::string want;  // empty: decodes
  };
  Case cases[] = {
      {std::string(4, '\0'), "tsdb codec error: chunk blob shorter than header"},
      {blob.substr(0, 30), "tsdb codec error: chunk blob truncated: have 30, need 37"},
      {blob + "xyz", ""},
  };
  for (auto& c : cases) {
    auto r = decode_series_chunk(c.blob);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->ts.size(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST(TsSeriesMeta, PositionalBytes) {
  SeriesMeta m{2, 1'000'000'000, {"cpu", "mem"}, 3, 100, 300};
  EXPECT_EQ(hexs(encode_series_meta(m).value()), "96 02 CE 3B 9A CA 00 92 A3 63 70 75 A3 6D 65 6D 03 64 CD 01 2C");
  SeriesMeta e{1, 3'600'000'000'000, {}, 0, -1, 128};
  EXPECT_EQ(hexs(encode_series_meta(e).value()), "96 01 CF 00 00 03 46 30 B8 A0 00 90 00 FF CC 80");
  SeriesMeta long_name{1, 1, {std::string(32, 'a')}, 0, 0, 0};
  EXPECT_NE(hexs(encode_series_meta(long_name).value()).find("91 D9 20 61"), std::string::npos);
  // Round trips, including extremes and non-ASCII names.
  for (const SeriesMeta& x : {m, e, long_name,
                              SeriesMeta{UINT64_MAX, 0, {"é", "", std::string(70000, 'z')}, UINT64_MAX, INT64_MIN,
                                         INT64_MAX}}) {
    EXPECT_EQ(decode_series_meta(encode_series_meta(x).value()).value(), x);
  }
}

TEST(TsSeriesMeta, DecoderCases) {
  // {"max_ts": 5, "count": 1, "n_fields": 1, "bucket_ns": 10, "field_names": ["v"], "min_ts": 5}
  const std::string named =
      "86 A6 6D 61 78 5F 74 73 05 A5 63 6F 75 6E 74 01 A8 6E 5F 66 69 65 6C 64 73 01 A9 62 75 63 6B 65 74 5F 6E 73 "
      "0A AB 66 69 65 6C 64 5F 6E 61 6D 65 73 91 A1 76 A6 6D 69 6E 5F 74 73 05";
  SeriesMeta want{1, 10, {"v"}, 1, 5, 5};
  EXPECT_EQ(decode_series_meta(unhex(named)).value(), want);
  struct Case {
    const char* what;
    std::string hex;
    std::string want;  // error text; empty = decodes to `want`
  };
  std::vector<Case> cases = {
      {"named with extra key", "87 A1 78 92 C0 C3" + named.substr(2), ""},
      {"index key 3 sets count",
       "86 00 01 01 0A 02 91 A1 76 03 01 04 05 05 05", ""},
      {"five elements", "95 01 0A 91 A1 76 01 05", "invalid length 5, expected struct SeriesMeta with 6 elements"},
      {"seven elements", "97 01 0A 91 A1 76 01 05 05 05", "array had incorrect length, expected 6"},
      {"missing count", "84 A8 6E 5F 66 69 65 6C 64 73 01 A9 62 75 63 6B 65 74 5F 6E 73 0A AB 66 69 65 6C 64 5F 6E 61 6D 65 73 90 A6 6D 69 6E 5F 74 73 05",
       "missing field `count`"},
      {"duplicate count", "82 A5 63 6F 75 6E 74 01 A5 63 6F 75 6E 74 02", "duplicate field `count`"},
      {"min_ts too big", "96 01 0A 90 01 CF 80 00 00 00 00 00 00 00 05",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"negative count", "96 01 0A 90 FF 05 05", "invalid value: integer `-1`, expected u64"},
      {"float bucket", "96 01 CB 40 24 00 00 00 00 00 00 90 01 05 05", "invalid type: floating point `10.0`, expected u64"},
      {"string top level", "A1 78", "invalid type: string \"x\", expected struct SeriesMeta"},
      {"signed key", "81 FF 01", "invalid type: integer `-1`, expected field identifier"},
      {"truncated", "96 01", "IO error while reading marker: failed to fill whole buffer"},
      {"truncated data", "96 CD 01", "IO error while reading data: failed to fill whole buffer"},
  };
  for (auto& c : cases) {
    auto r = decode_series_meta(unhex(c.hex));
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.message();
      EXPECT_EQ(r->count, 1u) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.message(), c.want) << c.what;
    }
  }
  // Skipped values nest deeply: bounded, no crash.
  std::string deep = unhex("81 A1 7A");
  deep += std::string(5000, '\x91');
  deep += '\x01';
  auto r = decode_series_meta(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "depth limit exceeded");
}
