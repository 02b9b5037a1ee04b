// The observability store: log records kept three ways per stream (a
// severity series in the store's time-series file, a full-text index, and
// Parquet log segments cut from a pending buffer every `flush_records`
// records), plus the in-memory span store of the trace routes.
//
// Durability: segment descriptors live in table obs_log_segments of the
// store's series.kvs and are reloaded on open, so logs stay searchable
// across restarts. With `durable_pending` (authoritative mode) every
// accepted record is first synced to table obs_pending_logs and dropped
// from it in the same transaction that records the segment holding it;
// without it pending records live in memory only and close_obs_store cuts
// them into segments at an orderly shutdown.
//
// Thread-safe. Never two locks held at once: the map of text indexes (held
// only to find or open a stream's index), each stream's index (held for its
// whole index step, so streams index side by side), the pending buffers and
// the segment list. Every call blocks on files: run it on the blocking pool.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/stores/blob.hpp"
#include "ov/text/index.hpp"
#include "ov/tsdb/store.hpp"
#include "ov/tsdb/traces.hpp"
#include "ov/util/result.hpp"
#include "server/obs/search_request.hpp"
#include "server/obs/segments.hpp"

namespace ov::server::obs {

inline constexpr std::uint64_t kDefaultFlushRecords = 1024;
inline constexpr std::size_t kMaxLogStreams = 4096;
// A log search and SQL over logs hold what they read in memory: reads of
// more records than this are refused before anything is read.
inline constexpr std::uint64_t kMaxReadLogRecords = 5'000'000;

struct ObsStoreOptions {
  // The server's persistence directory; the store lives in its "obs"
  // subdirectory. None: a fresh private directory under the system's
  // temporary directory, and text indexes in memory.
  std::optional<std::filesystem::path> persist_dir;
  std::uint64_t flush_records = kDefaultFlushRecords;  // 0 counts as 1
  bool durable_pending = false;
  std::size_t max_streams = kMaxLogStreams;
  std::uint64_t max_read_records = kMaxReadLogRecords;
};

class ObsStore {
 public:
  struct Pending {
    std::uint64_t seq = 0;  // key in obs_pending_logs; 0 when kept in memory only
    LogRecord record;
  };

  std::filesystem::path dir;
  std::optional<std::filesystem::path> text_dir;
  ov::tsdb::TsdbStore tsdb;
  std::shared_ptr<ov::stores::BlobStore> blobs;
  std::shared_ptr<ov::tsdb::SpanStore> spans;
  std::uint64_t flush_records = kDefaultFlushRecords;
  bool durable_pending = false;
  std::size_t max_streams = kMaxLogStreams;
  std::uint64_t max_read_records = kMaxReadLogRecords;

  struct StreamTextIndex {
    std::mutex mu;
    std::unique_ptr<ov::text::TextIndex> index;  // guarded by mu
  };
  std::mutex text_mu;
  std::map<std::string, std::shared_ptr<StreamTextIndex>> text_indexes;  // guarded by text_mu
  std::mutex pending_mu;
  std::map<std::string, std::vector<Pending>> pending;  // guarded by pending_mu
  std::mutex segments_mu;
  std::vector<LogSegment> segments;  // write order; guarded by segments_mu
  std::uint64_t next_segment_key = 1;  // guarded by segments_mu

  std::atomic<std::uint64_t> next_doc_seq{1};
  std::atomic<std::uint64_t> next_pending_seq{1};
  ov::kvs::Table segments_table;
  ov::kvs::Table pending_table;
};

// Errors: the time-series store's text ("tsdb kvs error: ..."), the blob
// store's, or the directory's ("create obs dir: ...").
ov::Result<std::shared_ptr<ObsStore>> open_obs_store(const ObsStoreOptions& options);

struct IngestCounts {
  std::uint64_t accepted = 0;
  std::uint64_t segments = 0;
  bool operator==(const IngestCounts&) const = default;
};

// Groups the records by stream and writes each group's severity points,
// text documents and pending records, cutting a segment when a buffer holds
// flush_records. A failed segment write puts its records back into the
// buffer. More than max_streams streams: "too many log streams (limit N)",
// before anything is written.
ov::Result<IngestCounts> ingest_log_records(ObsStore& store, std::vector<LogRecord> records);

// Cuts every non-empty pending buffer into a segment (orderly shutdown).
ov::Status close_obs_store(ObsStore& store);

// 1 TRACE, 5 DEBUG, 9 INFO(RMATION), 13 WARN(ING), 17 ERR(OR), 21 CRIT(ICAL)
// and FATAL (trimmed, any ASCII case); else 0.
double severity_number(std::string_view severity);
// "message[ severity][ key=value]..."
std::string log_document_text(const LogRecord& record);
// Every blank-separated term, quotes trimmed, occurs in the document text
// (ASCII case ignored); no terms match everything.
bool log_record_matches(std::string_view query, const LogRecord& record);
// At most `limit` (document id, score) hits of the stream's index.
std::vector<std::pair<std::string, float>> search_stream_text(ObsStore& store, std::string_view stream,
                                                             std::string_view query, std::uint64_t limit);

// The stream's segments overlapping the window, then its pending records,
// filtered, oldest first, at most the limit (0: 100). Segments of more than
// max_read_records records in the window are refused.
ov::Result<std::vector<LogRecord>> search_logs(ObsStore& store, const LogSearchRequest& request);
// The SQL text over table "logs" (ts, stream, severity, body, attrs) of every
// segment and pending record; at most max_read_records of them.
ov::Result<SqlSearchResult> search_logs_sql(ObsStore& store, std::string_view sql);

}  // namespace ov::server::obs
