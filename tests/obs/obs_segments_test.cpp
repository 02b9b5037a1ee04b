// Log segments: the Parquet file of a run of records, its chunked blob, and
// the reader, against our own reader, hyparquet, and damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/obs/parquet.hpp"
#include "server/obs/segments.hpp"

namespace {
using namespace ov::server::obs;
using ov::stores::BlobManifest;

// An in-memory blob store whose chunks and manifests a test can remove.
class MapBlobs : public ov::stores::BlobStore {
 public:
  std::map<std::string, std::string, std::less<>> chunks;
  std::map<std::string, BlobManifest, std::less<>> manifests;
  std::map<std::string, std::uint64_t, std::less<>> refs;

  ov::Result<ov::stores::PutChunkResult> put_chunk(std::string_view data) override {
    auto id = ov::stores::sha256_hex(data);
    bool fresh = chunks.emplace(id, std::string(data)).second;
    return ov::stores::PutChunkResult{id, fresh};
  }
  ov::Result<std::optional<std::string>> get_chunk(std::string_view id) override {
    auto it = chunks.find(id);
    return it == chunks.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  ov::Status put_manifest(std::string_view id, const BlobManifest& m) override {
    manifests[std::string(id)] = m;
    return {};
  }
  ov::Result<std::optional<BlobManifest>> get_manifest(std::string_view id) override {
    auto it = manifests.find(id);
    return it == manifests.end() ? std::optional<BlobManifest>() : std::optional<BlobManifest>(it->second);
  }
  ov::Result<std::uint64_t> add_ref(std::string_view id) override { return ++refs[std::string(id)]; }
  ov::Result<std::uint64_t> release_ref(std::string_view id) override { return --refs[std::string(id)]; }
  ov::Result<std::uint64_t> get_ref_count(std::string_view id) override { return refs[std::string(id)]; }
  ov::Result<ov::stores::GcResult> collect_garbage() override { return ov::stores::GcResult{}; }
  ov::Result<std::uint64_t> chunk_count() override { return chunks.size(); }
  ov::Result<std::uint64_t> blob_count() override { return manifests.size(); }
};

std::vector<LogRecord> sample_records() {
  return {
      {30, "web", " warn ", "disk full on /var", {{"b", "2"}, {"a", "x"}}},
      {-5, "web", "", "", {}},
      {10, "web", "info", "ünïcode \"quoted\"", {{"ctl", std::string("\x01\t\n", 3)}, {"k\"ey", "v\\"}}},
  };
}

TEST(LogSegments, WriteAndReadBack) {
  MapBlobs blobs;
  auto recs = sample_records();
  auto seg = flush_log_segment(blobs, "web", recs);
  ASSERT_TRUE(seg.ok()) << seg.message();
  ASSERT_TRUE(seg->has_value());
  const LogSegment& s = **seg;
  EXPECT_EQ(s.stream, "web");
  EXPECT_EQ(s.column_names, (std::vector<std::string>{"ts", "stream", "severity", "body", "attrs"}));
  EXPECT_EQ(s.min_ts, -5);
  EXPECT_EQ(s.max_ts, 30);
  EXPECT_EQ(s.row_count, 3u);
  EXPECT_EQ(s.manifest_id.size(), 64u);
  auto back = read_log_segment(blobs, s);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, recs);

  // The same records again: the same manifest, stored again, one more reference.
  auto again = flush_log_segment(blobs, "web", recs);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->manifest_id, s.manifest_id);
  EXPECT_EQ(blobs.refs[s.manifest_id], 2u);

  auto none = flush_log_segment(blobs, "web", {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(blobs.manifests.size(), 1u);
}

TEST(LogSegments, AttrsColumnText) {
  EXPECT_EQ(attrs_json({}), "{}");
  EXPECT_EQ(attrs_json({{"b", "2"}, {"a", "x"}}), R"({"a":"x","b":"2"})");
  EXPECT_EQ(attrs_json({{"c", std::string("\x01\x08\f\r\xc3\xa9", 6)}}), "{\"c\":\"\\u0001\\b\\f\\r\xc3\xa9\"}");
}

TEST(LogSegments, ChunkBoundaries) {
  for (std::size_t size : {kSegmentChunkBytes, kSegmentChunkBytes + 1}) {
    SCOPED_TRACE(size);
    MapBlobs blobs;
    std::string bytes(size, 'p');
    bytes.back() = 'q';
    auto id = store_segment_blob(blobs, bytes);
    ASSERT_TRUE(id.ok());
    const auto& m = blobs.manifests.at(*id);
    EXPECT_EQ(m.len, size);
    EXPECT_EQ(m.chunk_size, 0u);
    std::vector<std::uint32_t> lens{std::uint32_t(kSegmentChunkBytes)};
    if (size > kSegmentChunkBytes) lens.push_back(1);
    EXPECT_EQ(m.chunk_lens, lens);
    EXPECT_EQ(*id, ov::stores::sha256_hex(*ov::stores::encode_blob_manifest_msgpack(m)));
    auto read = read_segment_bytes(blobs, *id);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, bytes);
  }
}

TEST(LogSegments, MissingBlobsFailTheRead) {
  MapBlobs blobs;
  auto seg = flush_log_segment(blobs, "web", sample_records());
  ASSERT_TRUE(seg.ok() && seg->has_value());
  auto chunk = blobs.manifests.at((*seg)->manifest_id).chunks[0];
  blobs.chunks.erase(chunk);
  EXPECT_EQ(read_log_segment(blobs, **seg).message(), "segment chunk " + chunk + " missing");
  blobs.manifests.clear();
  EXPECT_EQ(read_log_segment(blobs, **seg).message(), "segment manifest " + (*seg)->manifest_id + " missing");
}

// A file of the given columns, each holding the given texts (or numbers).
std::string file_of(std::vector<ov::query::Field> fields, std::vector<std::vector<std::string>> cells) {
  auto schema = std::make_shared<ov::query::Schema>();
  schema->fields = fields;
  std::vector<ov::query::ArrayRef> cols;
  for (std::size_t c = 0; c < fields.size(); ++c) {
    ov::query::ArrayBuilder b(fields[c].type);
    for (const auto& v : cells[c]) {
      if (fields[c].type.id == ov::query::TypeId::Int64)
        b.append_int(std::stoll(v));
      else
        b.append_bytes(v);
    }
    cols.push_back(*b.finish());
  }
  auto batch = ov::query::make_record_batch(schema, cols, std::int64_t(cells[0].size()));
  return *write_parquet(*batch);
}

ov::query::Field int_field(const char* n) { return {n, ov::query::DataType::of(ov::query::TypeId::Int64), false}; }
ov::query::Field text_field(const char* n) { return {n, ov::query::DataType::of(ov::query::TypeId::Utf8), false}; }

TEST(LogSegments, AttrsCellsThatAreNoObjectGiveNoAttributes) {
  auto bytes = file_of({int_field("ts"), text_field("stream"), text_field("severity"), text_field("body"),
                        text_field("attrs")},
                       {{"1", "2", "3", "4", "5", "6"}, {"s", "s", "s", "s", "s", "s"}, {"", "", "", "", "", ""},
                        {"", "", "", "", "", ""},
                        {"[1]", "not json", R"({"n":5,"s":"x","z":null,"o":{"a":1}})", "{\"t\":\"a\tb\"}",
                         R"({"k":"1","k":"2","e":"\u00e9"})", R"({"a":"b" })"}});
  auto recs = decode_log_segment(bytes);
  ASSERT_TRUE(recs.ok()) << recs.message();
  ASSERT_EQ(recs->size(), 6u);
  using Attrs = std::map<std::string, std::string>;
  EXPECT_TRUE((*recs)[0].attributes.empty());
  EXPECT_TRUE((*recs)[1].attributes.empty());
  EXPECT_EQ((*recs)[2].attributes, (Attrs{{"n", "5"}, {"s", "x"}, {"z", "null"}, {"o", R"({"a":1})"}}));
  EXPECT_TRUE((*recs)[3].attributes.empty());  // a raw tab: no JSON
  EXPECT_EQ((*recs)[4].attributes, (Attrs{{"k", "2"}, {"e", "\xc3\xa9"}}));
  EXPECT_EQ((*recs)[5].attributes, (Attrs{{"a", "b"}}));
}

TEST(LogSegments, DamagedFilesAreRefusedWithTheirStep) {
  auto good = *write_log_segment_parquet(sample_records());
  auto with = [&](std::size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  std::string huge_footer = good;
  huge_footer.replace(good.size() - 8, 4, std::string("\0\0\0\x7f", 4));
  auto no_attrs = file_of({int_field("ts"), text_field("stream"), text_field("severity"), text_field("body")},
                          {{"1"}, {"s"}, {""}, {""}});
  auto text_ts = file_of({text_field("ts"), text_field("stream"), text_field("severity"), text_field("body"),
                          text_field("attrs")},
                         {{"1"}, {"s"}, {""}, {""}, {"{}"}});
  auto int_body = file_of({int_field("ts"), text_field("stream"), text_field("severity"), int_field("body"),
                           text_field("attrs")},
                          {{"1"}, {"s"}, {""}, {"7"}, {"{}"}});
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "open parquet reader: not a parquet file (bad magic)"},
      {with(0, "PAR2"), "open parquet reader: not a parquet file (bad magic)"},
      {huge_footer, "open parquet reader: footer length 2130706432 exceeds the file"},
      {std::string("PAR1\0\0\0\0PAR1", 12), "open parquet reader: truncated metadata"},
      {no_attrs, "column attrs: no such column"},
      {text_ts, "column ts not Int64"},
      {int_body, "column body not Utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = decode_log_segment(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
  // Every single-byte change and every cut of a file either reads or fails
  // with an error; none may crash or read past the bytes.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string s = good;
    s[i] = char(s[i] ^ 0x5a);
    (void)decode_log_segment(s);
    (void)decode_log_segment(std::string_view(good).substr(0, i));
  }
}

TEST(LogSegments, HyparquetReadsTheFile) {
  auto bytes = *write_log_segment_parquet(sample_records());
  auto path = std::filesystem::temp_directory_path() / ("ov-seg-" + std::to_string(::getpid()) + ".parquet");
  std::ofstream(path, std::ios::binary) << bytes;
  std::string cmd = std::string("node ") + OV_TEST_CLIENTS_DIR + "/parquet_read.mjs " + path.string() + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  std::filesystem::remove(path);
  auto j = ov::codec::parse_json_text(out);
  ASSERT_TRUE(j.ok()) << out;
  EXPECT_EQ(ov::codec::to_json_text(j->as_object().at("columns")),
            R"(["ts:INT64","stream:BYTE_ARRAY","severity:BYTE_ARRAY","body:BYTE_ARRAY","attrs:BYTE_ARRAY"])");
  EXPECT_EQ(ov::codec::to_json_text(j->as_object().at("rows").as_array()[0]),
            R"({"attrs":"{\"a\":\"x\",\"b\":\"2\"}","body":"disk full on /var","severity":" warn ","stream":"web","ts":"30"})");
  EXPECT_EQ(j->as_object().at("rows").as_array().size(), 3u);
}

}  // namespace
