// The log bodies the observability listener accepts by POST: OTLP/JSON logs,
// Elasticsearch-style bulk bodies and single documents, JSON arrays and
// newline-delimited JSON. Each entry becomes one LogRecord; the parsers are
// pure (any thread) and never touch the store.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"
#include "server/obs/log_record.hpp"

namespace ov::server::obs {

// "/{index}/_doc" or "/{index}/_doc/..." (leading slashes skipped): the index.
std::optional<std::string> doc_index_from_path(std::string_view path);

// The query parameter "stream" (raw, first non-empty value), else "default".
std::string default_stream_of(std::string_view query);

// Records of every resource's scope logs; a resource's "service.name" names
// the stream. Fails only on a body that is no JSON: "parse OTLP JSON: ...".
ov::Result<std::vector<LogRecord>> parse_otlp_logs(std::string_view body, std::string_view default_stream);

// Action and source line pairs; unreadable lines and pairs are dropped.
std::vector<LogRecord> parse_bulk_logs(std::string_view body, std::string_view default_stream);

// A JSON array, else one JSON value per line (unreadable lines skipped).
std::vector<LogRecord> parse_json_logs(std::string_view body, std::string_view default_stream);

// {"errors":false,"items":[N x {"index":{"result":"created","status":201}}],"took":0}
std::string bulk_ingest_reply(std::uint64_t n);

// Lines split at "\n" with one "\r" before it dropped; blank lines skipped.
std::vector<std::string_view> nonblank_lines(std::string_view body);

}  // namespace ov::server::obs
