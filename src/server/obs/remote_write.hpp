// Prometheus remote write: a WriteRequest (protocol buffers, usually in one
// raw Snappy block) decoded by our own wire reader, and its series appended
// to the observability store's time-series store, one store series per
// metric name and label set. Decoding is pure; ingestion writes and blocks.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/tsdb/store.hpp"
#include "ov/util/result.hpp"

namespace ov::server::obs {

struct PromLabel {
  std::string name;
  std::string value;
  bool operator==(const PromLabel&) const = default;
};

struct PromSample {
  double value = 0;
  std::int64_t timestamp_ms = 0;
  bool operator==(const PromSample&) const = default;
};

struct PromTimeSeries {
  std::vector<PromLabel> labels;
  std::vector<PromSample> samples;
  bool operator==(const PromTimeSeries&) const = default;
};

struct WriteRequest {
  std::vector<PromTimeSeries> timeseries;
  bool operator==(const WriteRequest&) const = default;
};

// Decompressed bodies larger than this are refused before allocating.
inline constexpr std::size_t kMaxRemoteWriteBytes = 64u << 20;

// The protocol-buffers form; errors read "failed to decode Protobuf message:
// <Message.field: ...>cause".
ov::Result<WriteRequest> decode_write_request(std::string_view bytes);

// A Snappy block holding a WriteRequest, or the WriteRequest itself.
// Errors: "decode remote_write WriteRequest: ...".
ov::Result<WriteRequest> decode_remote_write(std::string_view body);

// name{label="value",...} with the labels sorted; the bare name without
// other labels; empty without a metric name.
std::string remote_write_series_key(const std::vector<PromLabel>& labels);

struct RemoteWriteCounts {
  std::uint64_t series = 0;
  std::uint64_t samples = 0;
  bool operator==(const RemoteWriteCounts&) const = default;
};

// Appends every named series with samples; stops at the first store error
// (earlier series stay appended).
ov::Result<RemoteWriteCounts> ingest_remote_write(ov::tsdb::TsdbStore& store, const WriteRequest& req);

}  // namespace ov::server::obs
