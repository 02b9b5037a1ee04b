#include "server/obs/obs_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "ov/codec/engine.hpp"
#include "ov/query/sql/exec.hpp"
#include "ov/types/json_bridge.hpp"
#include "ov/util/text.hpp"

namespace ov::server::obs {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kHourNs = 3'600'000'000'000ull;
constexpr const char* kSegmentsTable = "obs_log_segments";
constexpr const char* kPendingTable = "obs_pending_logs";
// Table obs_meta, key "opens": how often the store was opened before. Text
// document ids of one opening start at opens * 2^40 + 1, so that a reopened
// persistent index never has an earlier document replaced by a new one.
constexpr const char* kMetaTable = "obs_meta";
constexpr std::uint64_t kDocSeqPerOpening = 1ull << 40;

std::string seq_key(std::uint64_t seq) { return ov::kvs::key::Builder().u64(seq).take(); }

ov::Status make_private_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return ov::Error("create obs dir: " + ec.message());
  fs::permissions(p, fs::perms::owner_all, ec);
  return {};
}

// A fresh directory nobody else can have prepared: mkdtemp creates it with
// mode 0700 under a random name and never follows an existing path.
ov::Result<fs::path> private_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "ov-obs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return ov::Error("create obs dir: " + std::system_category().message(errno));
  return fs::path(tmpl);
}

// The stream name with every character other than an ASCII letter or digit
// as "_", then a digest of the name, so that distinct streams never share
// an index directory.
std::string text_dir_name(std::string_view stream) {
  std::string out;
  for (std::size_t i = 0; i < stream.size() && out.size() < 64;) {
    char32_t cp = 0;
    std::size_t n = ov::util::decode_utf8(stream, i, cp);
    unsigned char c = static_cast<unsigned char>(stream[i]);
    out += (n == 1 && std::isalnum(c)) ? char(c) : '_';
    i += n ? n : 1;
  }
  return out + "-" + ov::stores::sha256_hex(stream).substr(0, 16);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The stream's open index; opened (or, with `create`, created) on first
// use. Null without one.
ov::Result<std::shared_ptr<ObsStore::StreamTextIndex>> stream_index(ObsStore& store, const std::string& stream,
                                                                    bool create) {
  std::lock_guard lock(store.text_mu);
  if (auto it = store.text_indexes.find(stream); it != store.text_indexes.end()) return it->second;
  ov::Result<ov::text::TextIndex> index = ov::Error("");
  if (!store.text_dir) {
    if (!create) return std::shared_ptr<ObsStore::StreamTextIndex>();
    auto raw = ov::text::create_in_memory_text_index(ov::text::build_text_index_schema());
    if (!raw.ok()) return raw.error();
    index = ov::text::open_text_index(std::move(*raw));
  } else {
    fs::path d = *store.text_dir / text_dir_name(stream);
    std::error_code ec;
    if (!create && !fs::is_directory(d, ec)) return std::shared_ptr<ObsStore::StreamTextIndex>();
    if (auto st = make_private_dir(d); !st.ok()) return st.error();
    index = ov::text::open_text_index_in_dir(d.string());
  }
  if (!index.ok()) return index.error();
  auto slot = std::make_shared<ObsStore::StreamTextIndex>();
  slot->index = std::make_unique<ov::text::TextIndex>(std::move(*index));
  store.text_indexes[stream] = slot;
  return slot;
}

// One stream's text step: its index opened on first use, every record added,
// one commit.
ov::Status index_group(ObsStore& store, const std::string& stream, const std::vector<LogRecord>& group) {
  auto index = stream_index(store, stream, true);
  if (!index.ok()) return index.error();
  std::lock_guard lock((*index)->mu);
  for (const auto& r : group) {
    std::uint64_t seq = store.next_doc_seq.fetch_add(1);
    ov::text::add_text_document(*(*index)->index, stream + ":" + std::to_string(seq), log_document_text(r));
  }
  return ov::text::commit_text_index(*(*index)->index);
}

// Writes a taken buffer as one segment and records it; on failure the
// records go back to the front of the stream's buffer.
ov::Result<bool> cut_segment(ObsStore& store, const std::string& stream, std::vector<ObsStore::Pending> taken) {
  std::vector<LogRecord> records;
  records.reserve(taken.size());
  for (const auto& p : taken) records.push_back(p.record);
  auto seg = flush_log_segment(*store.blobs, stream, records);
  ov::Status recorded;
  if (seg.ok() && seg->has_value()) {
    std::lock_guard lock(store.segments_mu);
    std::uint64_t key = store.next_segment_key;
    auto bytes = ov::codec::to_msgpack(**seg);
    recorded = store.tsdb.kv.update([&](ov::kvs::WriteTxn& txn) -> ov::Status {
      if (bytes.empty()) return ov::Error("encode log segment");
      if (auto st = txn.put(store.segments_table, seq_key(key), ov::codec::as_text(bytes)); !st.ok()) return st;
      for (const auto& p : taken)
        if (p.seq)
          if (auto d = txn.del(store.pending_table, seq_key(p.seq)); !d.ok()) return d.error();
      return {};
    });
    if (recorded.ok()) {
      store.segments.push_back(**seg);
      ++store.next_segment_key;
      return true;
    }
  }
  {
    std::lock_guard lock(store.pending_mu);
    auto& buf = store.pending[stream];
    buf.insert(buf.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  }
  if (!seg.ok()) return seg.error();
  if (!recorded.ok()) return recorded.error();
  return false;
}

std::vector<LogRecord> pending_of(ObsStore& store, const std::string* stream) {
  std::vector<LogRecord> out;
  std::lock_guard lock(store.pending_mu);
  for (const auto& [name, buf] : store.pending) {
    if (stream && name != *stream) continue;
    for (const auto& p : buf) out.push_back(p.record);
  }
  return out;
}
}  // namespace

ov::Result<std::shared_ptr<ObsStore>> open_obs_store(const ObsStoreOptions& options) {
  auto store = std::make_shared<ObsStore>();
  if (options.persist_dir) {
    store->dir = *options.persist_dir / "obs";
    if (auto st = make_private_dir(store->dir); !st.ok()) return st.error();
    store->text_dir = store->dir / "text";
  } else {
    auto d = private_temp_dir();
    if (!d.ok()) return d.error();
    store->dir = *d;
  }
  auto tsdb = ov::tsdb::open_series_store_in_dir(store->dir.string());
  if (!tsdb.ok()) return ov::Error(tsdb.error().text());
  store->tsdb = *tsdb;
  auto segs = store->tsdb.kv.open_table(kSegmentsTable);
  if (!segs.ok()) return segs.error();
  auto pend = store->tsdb.kv.open_table(kPendingTable);
  if (!pend.ok()) return pend.error();
  store->segments_table = *segs;
  store->pending_table = *pend;
  auto meta = store->tsdb.kv.open_table(kMetaTable);
  if (!meta.ok()) return meta.error();
  std::uint64_t opens = 0;
  auto counted = store->tsdb.kv.update([&](ov::kvs::WriteTxn& txn) -> ov::Status {
    auto old = txn.get(*meta, "opens");
    if (!old.ok()) return old.error();
    if (*old) {
      auto n = ov::kvs::key::Reader(**old).u64();
      if (!n.ok()) return ov::Error("obs store table obs_meta: bad opens");
      opens = *n;
    }
    return txn.put(*meta, "opens", seq_key(opens + 1));
  });
  if (!counted.ok()) return counted.error();
  store->next_doc_seq = opens * kDocSeqPerOpening + 1;
  auto blobs = ov::stores::open_blob_store((store->dir / "blob").string(), ov::stores::BlobStoreSettings{});
  if (!blobs.ok()) return blobs.error();
  store->blobs = *blobs;
  store->spans = std::make_shared<ov::tsdb::SpanStore>();
  store->flush_records = std::max<std::uint64_t>(options.flush_records, 1);
  store->durable_pending = options.durable_pending;
  store->max_streams = options.max_streams;
  store->max_read_records = options.max_read_records;

  // Segments written before, and records acknowledged but not yet cut.
  auto st = store->tsdb.kv.view([&](const ov::kvs::ReadTxn& txn) -> ov::Status {
    ov::Status bad;
    auto scan = [&](const ov::kvs::Table& t, auto on_row) {
      return txn.scan(t, ov::kvs::Range::all(), [&](std::string_view k, std::string_view v) {
        auto seq = ov::kvs::key::Reader(k).u64();
        if (!seq.ok()) {
          bad = ov::Error("obs store table " + t.name() + ": bad key");
          return false;
        }
        if (auto r = on_row(*seq, v); !r.ok()) {
          bad = ov::Error("obs store table " + t.name() + ": " + r.message());
          return false;
        }
        return true;
      });
    };
    if (auto s = scan(store->segments_table, [&](std::uint64_t seq, std::string_view v) -> ov::Status {
          auto seg = ov::codec::from_msgpack<LogSegment>(ov::codec::as_bytes(v));
          if (!seg.ok()) return seg.error();
          store->segments.push_back(std::move(*seg));
          store->next_segment_key = seq + 1;
          return {};
        });
        !s.ok())
      return s;
    if (!bad.ok()) return bad;
    if (auto s = scan(store->pending_table, [&](std::uint64_t seq, std::string_view v) -> ov::Status {
          auto rec = ov::codec::from_msgpack<LogRecord>(ov::codec::as_bytes(v));
          if (!rec.ok()) return rec.error();
          store->pending[rec->stream].push_back({seq, std::move(*rec)});
          store->next_pending_seq = seq + 1;
          return {};
        });
        !s.ok())
      return s;
    return bad;
  });
  if (!st.ok()) return st.error();
  return store;
}

double severity_number(std::string_view severity) {
  std::string s(ov::util::trim_unicode_ws(severity));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (s == "TRACE") return 1;
  if (s == "DEBUG") return 5;
  if (s == "INFO" || s == "INFORMATION") return 9;
  if (s == "WARN" || s == "WARNING") return 13;
  if (s == "ERR" || s == "ERROR") return 17;
  if (s == "CRIT" || s == "CRITICAL" || s == "FATAL") return 21;
  return 0;
}

std::string log_document_text(const LogRecord& r) {
  std::string out = r.message;
  if (!r.severity.empty()) out += " " + r.severity;
  for (const auto& [k, v] : r.attributes) out += " " + k + "=" + v;
  return out;
}

bool log_record_matches(std::string_view query, const LogRecord& record) {
  std::string doc = ascii_lower(log_document_text(record));
  std::size_t i = 0;
  while (i < query.size()) {
    // One term: a run of characters that are not Unicode white space.
    auto space_at = [&](std::size_t at, std::size_t& len) {
      char32_t cp = 0;
      len = ov::util::decode_utf8(query, at, cp);
      if (!len) return len = 1, false;
      return ov::util::is_unicode_space(cp);
    };
    std::size_t len = 0;
    if (space_at(i, len)) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < query.size() && !space_at(i, len)) i += len;
    std::string_view term = query.substr(start, i - start);
    while (!term.empty() && (term.front() == '\'' || term.front() == '"')) term.remove_prefix(1);
    while (!term.empty() && (term.back() == '\'' || term.back() == '"')) term.remove_suffix(1);
    if (!term.empty() && doc.find(ascii_lower(term)) == std::string::npos) return false;
  }
  return true;
}

std::vector<std::pair<std::string, float>> search_stream_text(ObsStore& store, std::string_view stream,
                                                             std::string_view query, std::uint64_t limit) {
  // A persistent index of an earlier run is opened for searching too.
  auto index = stream_index(store, std::string(stream), false);
  if (!index.ok() || !*index) return {};
  std::lock_guard lock((*index)->mu);
  return ov::text::search_text_index(*(*index)->index, query, limit);
}

ov::Result<IngestCounts> ingest_log_records(ObsStore& store, std::vector<LogRecord> records) {
  IngestCounts counts;
  if (records.empty()) return counts;
  std::map<std::string, std::vector<LogRecord>> groups;
  for (auto& r : records) groups[r.stream].push_back(std::move(r));
  {
    // Streams are counted by their pending buffers, which exist from a
    // stream's first record on; a call that would pass the limit writes nothing.
    std::lock_guard lock(store.pending_mu);
    std::size_t fresh = 0;
    for (const auto& [name, _] : groups) fresh += store.pending.count(name) ? 0 : 1;
    if (store.pending.size() + fresh > store.max_streams)
      return ov::Error("too many log streams (limit " + std::to_string(store.max_streams) + ")");
    for (const auto& [name, _] : groups) store.pending[name];
  }
  static const std::vector<std::string> kSeverityField{"severity"};
  for (auto& [stream, group] : groups) {
    std::vector<ov::tsdb::SeriesPoint> points;
    points.reserve(group.size());
    for (const auto& r : group) points.push_back({r.timestamp_ns, {severity_number(r.severity)}});
    if (auto st = ov::tsdb::append_batch(store.tsdb, "obs:logs:" + stream, 1, kHourNs, kSeverityField, points);
        !st.ok())
      return ov::Error(st.error().text());
    if (auto st = index_group(store, stream, group); !st.ok()) return st.error();

    std::vector<ObsStore::Pending> entries;
    entries.reserve(group.size());
    for (auto& r : group) entries.push_back({0, std::move(r)});
    if (store.durable_pending) {
      // Acknowledged means on disk: the records are synced before they count.
      auto st = store.tsdb.kv.update([&](ov::kvs::WriteTxn& txn) -> ov::Status {
        for (auto& e : entries) {
          e.seq = store.next_pending_seq.fetch_add(1);
          auto bytes = ov::codec::to_msgpack(e.record);
          if (bytes.empty()) return ov::Error("encode log record");
          if (auto s = txn.put(store.pending_table, seq_key(e.seq), ov::codec::as_text(bytes)); !s.ok()) return s;
        }
        return {};
      });
      if (!st.ok()) return st.error();
    }
    std::vector<ObsStore::Pending> taken;
    {
      std::lock_guard lock(store.pending_mu);
      auto& buf = store.pending[stream];
      buf.insert(buf.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      if (buf.size() >= store.flush_records) taken.swap(buf);
    }
    counts.accepted += entries.size();
    if (!taken.empty()) {
      auto cut = cut_segment(store, stream, std::move(taken));
      if (!cut.ok()) return cut.error();
      counts.segments += *cut ? 1 : 0;
    }
  }
  return counts;
}

ov::Status close_obs_store(ObsStore& store) {
  std::vector<std::pair<std::string, std::vector<ObsStore::Pending>>> cuts;
  {
    std::lock_guard lock(store.pending_mu);
    for (auto& [stream, buf] : store.pending)
      if (!buf.empty()) cuts.emplace_back(stream, std::move(buf)), buf.clear();
  }
  ov::Status first;
  for (auto& [stream, taken] : cuts) {
    auto cut = cut_segment(store, stream, std::move(taken));
    if (!cut.ok() && first.ok()) first = cut.error();
  }
  return first;
}

ov::Result<std::vector<LogRecord>> search_logs(ObsStore& store, const LogSearchRequest& req) {
  std::vector<LogSegment> candidates;
  {
    std::lock_guard lock(store.segments_mu);
    for (const auto& s : store.segments)
      if (s.stream == req.stream && s.min_ts < req.end_ns && s.max_ts >= req.start_ns) candidates.push_back(s);
  }
  std::uint64_t rows = 0;
  for (const auto& s : candidates) rows += s.row_count;
  if (rows > store.max_read_records)
    return ov::Error("the search window holds " + std::to_string(rows) + " stored records, more than a search reads (" +
                     std::to_string(store.max_read_records) + "); narrow the time range");
  std::vector<LogRecord> found;
  for (const auto& s : candidates) {
    auto recs = read_log_segment(*store.blobs, s);
    if (!recs.ok()) return recs.error();
    std::move(recs->begin(), recs->end(), std::back_inserter(found));
  }
  auto pending = pending_of(store, &req.stream);
  std::move(pending.begin(), pending.end(), std::back_inserter(found));

  std::erase_if(found, [&](const LogRecord& r) { return r.timestamp_ns < req.start_ns || r.timestamp_ns >= req.end_ns; });
  if (req.query && !ov::util::trim_unicode_ws(*req.query).empty()) {
    if (search_stream_text(store, req.stream, *req.query, 10'000).empty()) return std::vector<LogRecord>{};
    std::erase_if(found, [&](const LogRecord& r) { return !log_record_matches(*req.query, r); });
  }
  if (req.severity)
    std::erase_if(found, [&](const LogRecord& r) { return !equal_ignoring_ascii_case(r.severity, *req.severity); });
  for (const auto& [name, value] : req.filters)
    std::erase_if(found, [&](const LogRecord& r) {
      auto it = r.attributes.find(name);
      return it == r.attributes.end() || it->second != value;
    });
  std::stable_sort(found.begin(), found.end(),
                   [](const LogRecord& a, const LogRecord& b) { return a.timestamp_ns < b.timestamp_ns; });
  std::size_t n = req.limit ? std::size_t(std::min<std::uint64_t>(req.limit, kMaxSearchSize)) : kDefaultSearchSize;
  if (found.size() > n) found.resize(n);
  return found;
}

ov::Result<SqlSearchResult> search_logs_sql(ObsStore& store, std::string_view sql) {
  std::vector<LogSegment> all;
  {
    std::lock_guard lock(store.segments_mu);
    all = store.segments;
  }
  // The whole table is held in memory for the statement: refuse a store too
  // large for that before reading any of it.
  std::uint64_t rows = 0;
  for (const auto& s : all) rows += s.row_count;
  {
    std::lock_guard lock(store.pending_mu);
    for (const auto& [name, buf] : store.pending) rows += buf.size();
  }
  if (rows > store.max_read_records)
    return ov::Error("the logs table holds " + std::to_string(rows) + " records, more than SQL over logs reads (" +
                     std::to_string(store.max_read_records) + ")");
  ov::query::sql::NamedTable table{"logs", log_segment_schema(), {}};
  for (const auto& s : all) {
    auto recs = read_log_segment(*store.blobs, s);
    if (!recs.ok()) return recs.error();
    if (recs->empty()) continue;
    auto batch = build_log_batch(*recs);
    if (!batch.ok()) return batch.error();
    table.batches.push_back(std::move(*batch));
  }
  if (auto pending = pending_of(store, nullptr); !pending.empty()) {
    auto batch = build_log_batch(pending);
    if (!batch.ok()) return batch.error();
    table.batches.push_back(std::move(*batch));
  }
  std::vector<ov::query::sql::NamedTable> tables;
  tables.push_back(std::move(table));
  ov::query::sql::SqlEngineOptions options;
  options.temp_dir = store.dir;
  auto r = ov::query::sql::execute_sql_on_tables(std::move(tables), sql, options);
  if (!r.ok()) return r.error();
  SqlSearchResult out;
  for (const auto& c : r->columns) out.columns.push_back(c.name);
  for (const auto& row : r->rows) {
    std::vector<ov::codec::Json> cells;
    cells.reserve(row.size());
    for (const auto& v : row) cells.push_back(ov::types::json_from_value(v));
    out.rows.push_back(std::move(cells));
  }
  return out;
}

}  // namespace ov::server::obs
