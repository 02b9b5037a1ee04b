// Log segments: a run of one stream's records as one Parquet file of five
// columns (ts, stream, severity, body, attrs), stored as a chunked,
// content-addressed blob. Writing the same records twice gives the same
// manifest id. Every call blocks on the blob store; run them off the
// asynchronous threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/stores/blob.hpp"
#include "ov/util/result.hpp"
#include "server/obs/log_record.hpp"

namespace ov::server::obs {

// Bytes per stored chunk of a segment file.
inline constexpr std::size_t kSegmentChunkBytes = 2u << 20;

// The descriptor of a written segment: its stream, manifest id (64 hex
// digits), column names, smallest and largest timestamp, rows and file size.
using LogSegment = ov::server::records::LogSegment;

// ts Int64, stream, severity, body and attrs Utf8; none nullable.
ov::query::SchemaRef log_segment_schema();
std::vector<std::string> log_segment_columns();

// The attributes as one compact JSON object of strings, keys in byte order.
std::string attrs_json(const std::map<std::string, std::string>& attributes);

// Errors: "build log RecordBatch: ...".
ov::Result<ov::query::RecordBatch> build_log_batch(const std::vector<LogRecord>& records);
// Errors: the batch's, or "write parquet batch: ...".
ov::Result<std::string> write_log_segment_parquet(const std::vector<LogRecord>& records);
// Chunks of at most kSegmentChunkBytes, the manifest (chunk_size 0) under
// the SHA-256 of its MessagePack form, and one reference; the manifest id.
ov::Result<std::string> store_segment_blob(ov::stores::BlobStore& blobs, std::string_view bytes);
// None for no records.
ov::Result<std::optional<LogSegment>> flush_log_segment(ov::stores::BlobStore& blobs, std::string_view stream,
                                                        const std::vector<LogRecord>& records);

// The chunks of a manifest, concatenated. Errors: "segment manifest {}
// missing", "segment chunk {} missing", or the blob store's text.
ov::Result<std::string> read_segment_bytes(ov::stores::BlobStore& blobs, std::string_view manifest_id);
// Errors: "open parquet reader: ...", "read parquet batch: ...", "column {}:
// ...", "column {} not Int64", "column {} not Utf8". An attrs cell that is no
// JSON object gives no attributes.
ov::Result<std::vector<LogRecord>> decode_log_segment(std::string_view bytes);
ov::Result<std::vector<LogRecord>> read_log_segment(ov::stores::BlobStore& blobs, const LogSegment& segment);

// The named column of a batch as text. Errors: "column {}: no such column",
// "column {} not Utf8".
ov::Result<ov::query::ArrayRef> text_column(const ov::query::RecordBatch& batch, std::string_view name);

}  // namespace ov::server::obs
