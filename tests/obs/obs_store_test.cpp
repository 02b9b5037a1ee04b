// The observability store: the log write path (severity series, text
// indexes, pending buffers cut into segments), its durability across
// reopening, and log search and SQL over the stored records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "server/obs/obs_store.hpp"

namespace {
using namespace ov::server::obs;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("ov-obs-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

std::shared_ptr<ObsStore> open_store(std::optional<fs::path> persist, std::uint64_t flush, bool durable = false) {
  ObsStoreOptions o;
  o.persist_dir = persist;
  o.flush_records = flush;
  o.durable_pending = durable;
  auto s = open_obs_store(o);
  EXPECT_TRUE(s.ok()) << s.message();
  return s.ok() ? *s : nullptr;
}

// A store in a private temporary directory, removed afterwards.
struct MemStore {
  std::shared_ptr<ObsStore> store;
  explicit MemStore(std::uint64_t flush) : store(open_store(std::nullopt, flush)) {}
  ~MemStore() {
    if (store) {
      auto dir = store->dir;
      store.reset();
      fs::remove_all(dir);
    }
  }
  ObsStore& operator*() { return *store; }
};

LogRecord rec(std::string stream, std::int64_t ts, std::string message = "m", std::string severity = "",
              std::map<std::string, std::string> attrs = {}) {
  return {ts, std::move(stream), std::move(severity), std::move(message), std::move(attrs)};
}

std::vector<LogRecord> run(std::string stream, int n, std::int64_t first_ts = 0) {
  std::vector<LogRecord> out;
  for (int i = 0; i < n; ++i) out.push_back(rec(stream, first_ts + i, "line " + std::to_string(i)));
  return out;
}

std::size_t pending_count(ObsStore& s, const std::string& stream) {
  std::lock_guard lock(s.pending_mu);
  auto it = s.pending.find(stream);
  return it == s.pending.end() ? 0 : it->second.size();
}

std::uint64_t severity_points(ObsStore& s, const std::string& stream) {
  auto m = ov::tsdb::get_series_meta(s.tsdb, "obs:logs:" + stream);
  return m.ok() && m->has_value() ? (*m)->count : 0;
}

TEST(ObsStoreWrite, GroupsByStreamAndCutsSegmentsAtTheThreshold) {
  {
    MemStore s(1024);
    auto recs = run("a", 3);
    auto b = run("b", 2);
    recs.insert(recs.end(), b.begin(), b.end());
    auto c = ingest_log_records(*s, recs);
    ASSERT_TRUE(c.ok()) << c.message();
    EXPECT_EQ(*c, (IngestCounts{5, 0}));
    EXPECT_EQ(severity_points(*s, "a"), 3u);
    EXPECT_EQ(severity_points(*s, "b"), 2u);
    EXPECT_EQ(pending_count(*s, "a"), 3u);
    EXPECT_EQ(pending_count(*s, "b"), 2u);
    EXPECT_EQ(*ingest_log_records(*s, {}), (IngestCounts{0, 0}));
  }
  {
    MemStore s(1);
    auto recs = run("a", 3);
    recs.push_back(rec("b", 9));
    EXPECT_EQ(*ingest_log_records(*s, recs), (IngestCounts{4, 2}));
    EXPECT_EQ(s.store->segments.size(), 2u);
  }
  {
    MemStore s(1024);
    EXPECT_EQ(*ingest_log_records(*s, run("a", 1000)), (IngestCounts{1000, 0}));
    EXPECT_EQ(*ingest_log_records(*s, run("a", 1000, 1000)), (IngestCounts{1000, 1}));
    ASSERT_EQ(s.store->segments.size(), 1u);
    const auto& seg = s.store->segments[0];
    EXPECT_EQ(seg.row_count, 2000u);
    EXPECT_EQ(seg.min_ts, 0);
    EXPECT_EQ(seg.max_ts, 1999);
    EXPECT_EQ(pending_count(*s, "a"), 0u);
  }
}

TEST(ObsStoreWrite, SeverityNumbersAndDocuments) {
  const struct {
    const char* text;
    double n;
  } cases[] = {{" warning ", 13}, {"Err", 17}, {"notice", 0}, {"", 0}, {"E", 0}, {"trace", 1}, {"DEBUG", 5},
               {"information", 9}, {"Fatal", 21}, {"crit", 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(severity_number(c.text), c.n);
  }
  EXPECT_EQ(log_document_text(rec("s", 0, "disk full", "warn", {{"pid", "7"}, {"host", "a"}})),
            "disk full warn host=a pid=7");
  EXPECT_EQ(log_document_text(rec("s", 0, "plain")), "plain");

  MemStore s(1024);
  ASSERT_TRUE(ingest_log_records(*s, {rec("web", 1, "disk full")}).ok());
  ASSERT_TRUE(ingest_log_records(*s, {rec("api", 2, "disk full")}).ok());
  auto web = search_stream_text(*s, "web", "disk", 10);
  auto api = search_stream_text(*s, "api", "disk", 10);
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(web[0].first, "web:1");
  EXPECT_EQ(api[0].first, "api:2");
  EXPECT_TRUE(search_stream_text(*s, "none", "disk", 10).empty());
}

TEST(ObsStoreWrite, StreamLimitRefusesTheWholeCall) {
  ObsStoreOptions o;
  o.max_streams = 2;
  auto opened = open_obs_store(o);
  ASSERT_TRUE(opened.ok());
  auto& s = **opened;
  ASSERT_TRUE(ingest_log_records(s, {rec("a", 1)}).ok());
  auto r = ingest_log_records(s, {rec("a", 2), rec("b", 2), rec("c", 2)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "too many log streams (limit 2)");
  EXPECT_EQ(pending_count(s, "a"), 1u);
  EXPECT_EQ(severity_points(s, "a"), 1u);
  EXPECT_TRUE(ingest_log_records(s, {rec("a", 3), rec("b", 3)}).ok());
  auto dir = s.dir;
  opened = ov::Error("");
  fs::remove_all(dir);
}

TEST(ObsStoreWrite, PrivateDirectoryWithoutPersistence) {
  MemStore s(1024);
  struct stat st {};
  ASSERT_EQ(::lstat(s.store->dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(s.store->text_dir.has_value());
}

// A blob store that refuses every chunk while `broken` is set.
class FlakyBlobs : public ov::stores::BlobStore {
 public:
  std::shared_ptr<ov::stores::BlobStore> inner;
  bool broken = true;
  ov::Result<ov::stores::PutChunkResult> put_chunk(std::string_view d) override {
    if (broken) return ov::Error("disk on fire");
    return inner->put_chunk(d);
  }
  ov::Result<std::optional<std::string>> get_chunk(std::string_view d) override { return inner->get_chunk(d); }
  ov::Status put_manifest(std::string_view d, const ov::stores::BlobManifest& m) override {
    return inner->put_manifest(d, m);
  }
  ov::Result<std::optional<ov::stores::BlobManifest>> get_manifest(std::string_view d) override {
    return inner->get_manifest(d);
  }
  ov::Result<std::uint64_t> add_ref(std::string_view d) override { return inner->add_ref(d); }
  ov::Result<std::uint64_t> release_ref(std::string_view d) override { return inner->release_ref(d); }
  ov::Result<std::uint64_t> get_ref_count(std::string_view d) override { return inner->get_ref_count(d); }
  ov::Result<ov::stores::GcResult> collect_garbage() override { return inner->collect_garbage(); }
  ov::Result<std::uint64_t> chunk_count() override { return inner->chunk_count(); }
  ov::Result<std::uint64_t> blob_count() override { return inner->blob_count(); }
};

TEST(ObsStoreWrite, AFailedSegmentWriteKeepsItsRecordsPending) {
  MemStore s(2);
  auto flaky = std::make_shared<FlakyBlobs>();
  flaky->inner = s.store->blobs;
  s.store->blobs = flaky;
  auto r = ingest_log_records(*s, run("a", 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "disk on fire");
  EXPECT_EQ(pending_count(*s, "a"), 2u);
  flaky->broken = false;
  EXPECT_EQ(*ingest_log_records(*s, run("a", 1, 2)), (IngestCounts{1, 1}));
  ASSERT_EQ(s.store->segments.size(), 1u);
  auto back = read_log_segment(*s.store->blobs, s.store->segments[0]);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].timestamp_ns, 0);
  EXPECT_EQ((*back)[2].timestamp_ns, 2);
}

LogSearchRequest query(std::string stream) {
  LogSearchRequest r;
  r.stream = std::move(stream);
  return r;
}

std::vector<std::int64_t> times(const ov::Result<std::vector<LogRecord>>& r) {
  EXPECT_TRUE(r.ok()) << r.message();
  std::vector<std::int64_t> out;
  if (r.ok())
    for (const auto& x : *r) out.push_back(x.timestamp_ns);
  return out;
}

TEST(ObsStoreSearch, Filters) {
  MemStore s(4);
  // Eight records of web: four cut into a segment, four pending (newest first).
  std::vector<LogRecord> first, second;
  for (int i = 0; i < 4; ++i) first.push_back(rec("web", 10 + i, "disk full on /var", "error", {{"host", "web1"}}));
  second.push_back(rec("web", 11, "pending twin", "Error", {{"host", "Web1"}}));
  second.push_back(rec("web", 3, "early", "ERROR ", {}));
  second.push_back(rec("web", 20, "late", "info", {{"host", "web1"}}));
  ASSERT_TRUE(ingest_log_records(*s, first).ok());
  ASSERT_TRUE(ingest_log_records(*s, second).ok());
  ASSERT_TRUE(ingest_log_records(*s, {rec("api", 15, "disk full elsewhere")}).ok());
  ASSERT_EQ(s.store->segments.size(), 1u);

  auto req = query("web");
  EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{3, 10, 11, 11, 12, 13, 20}));
  // Same timestamp: the segment's record before the pending one.
  auto both = search_logs(*s, req);
  EXPECT_EQ((*both)[2].message, "disk full on /var");
  EXPECT_EQ((*both)[3].message, "pending twin");

  req.limit = 5;
  EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{3, 10, 11, 11, 12}));
  req = query("web");
  req.start_ns = 11;
  req.end_ns = 20;
  EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{11, 11, 12, 13}));
  req = query("web");
  req.query = "'Disk' FULL";
  EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{10, 11, 12, 13}));
  req.query = "disk nope";
  EXPECT_TRUE(times(search_logs(*s, req)).empty());
  req.query = "   ";
  EXPECT_EQ(times(search_logs(*s, req)).size(), 7u);
  req = query("web");
  req.severity = "ERROR";
  EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{10, 11, 11, 12, 13}));
  req = query("web");
  req.filters = {{"host", "web1"}};
  EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{10, 11, 12, 13, 20}));
  req.filters = {{"stream", "web"}};
  EXPECT_TRUE(times(search_logs(*s, req)).empty());
  // A text query on a stream without an index hit finds nothing.
  req = query("nobody");
  req.query = "disk";
  EXPECT_TRUE(times(search_logs(*s, req)).empty());
}

TEST(ObsStoreSearch, MatchRule) {
  auto r = rec("s", 0, "disk full");
  const struct {
    const char* query;
    bool match;
  } cases[] = {{"'Disk' FULL", true}, {"disk \"\"''", true}, {"disk error", false}, {"", true},
               {"\"full\"\tdisk", true}, {"FULL\xc2\xa0" "disk", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(log_record_matches(c.query, r), c.match);
  }
}

TEST(ObsStoreSearch, MissingSegmentBlobFailsTheSearch) {
  MemStore s(1);
  ASSERT_TRUE(ingest_log_records(*s, {rec("web", 1)}).ok());
  auto seg = s.store->segments[0];
  s.store->segments[0].manifest_id = std::string(64, '0');
  auto r = search_logs(*s, query("web"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "segment manifest " + std::string(64, '0') + " missing");
  EXPECT_EQ(search_logs_sql(*s, "SELECT 1").message(), r.message());
}

TEST(ObsStoreSql, OverSegmentsAndPendingRecords) {
  MemStore s(3);
  ASSERT_TRUE(search_logs_sql(*s, "SELECT * FROM logs").ok());
  auto empty = search_logs_sql(*s, "SELECT * FROM logs");
  EXPECT_EQ(empty->columns, (std::vector<std::string>{"ts", "stream", "severity", "body", "attrs"}));
  EXPECT_TRUE(empty->rows.empty());

  ASSERT_TRUE(ingest_log_records(*s, run("a", 4)).ok());  // one segment of four
  ASSERT_TRUE(ingest_log_records(*s, run("b", 2)).ok());  // pending
  auto r = search_logs_sql(*s, "SELECT stream, count(*) AS n FROM logs GROUP BY stream ORDER BY stream");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(sql_search_reply(*r), R"({"columns":["stream","n"],"hits":[{"n":4,"stream":"a"},{"n":2,"stream":"b"}],)"
                                  R"("took":0,"total":2})");
  auto attrs = search_logs_sql(*s, "SELECT attrs FROM logs LIMIT 1");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(ov::codec::to_json_text(attrs->rows.at(0).at(0)), R"("{}")");
  EXPECT_FALSE(search_logs_sql(*s, "SELECT nope FROM logs").ok());

  s.store->max_read_records = 5;
  auto refused = search_logs_sql(*s, "SELECT 1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "the logs table holds 6 records, more than SQL over logs reads (5)");
  EXPECT_TRUE(search_logs(*s, query("a")).ok());  // four stored records of a
  s.store->max_read_records = 3;
  auto search = search_logs(*s, query("a"));
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.message(),
            "the search window holds 4 stored records, more than a search reads (3); narrow the time range");
}

TEST(ObsStoreDurability, SegmentsAndIndexesSurviveReopening) {
  TempDir dir;
  LogSearchRequest req = query("web");
  req.query = "disk";
  {
    auto s = open_store(dir.path, 2);
    ASSERT_TRUE(ingest_log_records(*s, {rec("web", 1, "disk full"), rec("web", 2, "disk ok")}).ok());
    ASSERT_TRUE(ingest_log_records(*s, {rec("web", 3, "disk pending")}).ok());
    ASSERT_TRUE(ingest_log_records(*s, {rec("a-b", 1), rec("a.b", 1)}).ok());
    ASSERT_TRUE(close_obs_store(*s).ok());
    EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{1, 2, 3}));
  }
  auto s = open_store(dir.path, 2);
  EXPECT_EQ(s->segments.size(), 4u);
  EXPECT_EQ(times(search_logs(*s, req)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(times(search_logs(*s, query("a.b"))), (std::vector<std::int64_t>{1}));
  // New documents after the restart keep their ids apart from the old ones.
  ASSERT_TRUE(ingest_log_records(*s, {rec("web", 4, "disk again")}).ok());
  EXPECT_EQ(search_stream_text(*s, "web", "disk", 10).size(), 4u);
}

TEST(ObsStoreDurability, AcknowledgedRecordsAreOnDiskInAuthoritativeMode) {
  TempDir dir;
  {
    auto s = open_store(dir.path, 3, true);
    ASSERT_TRUE(ingest_log_records(*s, run("web", 2)).ok());
    // No close: the process goes away with the records pending.
  }
  {
    auto s = open_store(dir.path, 3, true);
    EXPECT_EQ(pending_count(*s, "web"), 2u);
    EXPECT_EQ(times(search_logs(*s, query("web"))), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(*ingest_log_records(*s, run("web", 1, 2)), (IngestCounts{1, 1}));
  }
  auto s = open_store(dir.path, 3, true);
  EXPECT_EQ(pending_count(*s, "web"), 0u);
  EXPECT_EQ(times(search_logs(*s, query("web"))), (std::vector<std::int64_t>{0, 1, 2}));
}

}  // namespace
