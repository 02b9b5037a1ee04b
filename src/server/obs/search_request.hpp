// Log search requests as the "_search" routes read them, and the JSON
// replies built from the search results. Pure functions; any thread.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/codec/json.hpp"
#include "server/obs/log_record.hpp"

namespace ov::server::obs {

inline constexpr std::uint64_t kDefaultSearchSize = 100;
// The largest "size" a search may ask for.
inline constexpr std::uint64_t kMaxSearchSize = 10'000;

struct LogSearchRequest {
  std::string stream;
  std::vector<std::pair<std::string, std::string>> filters;  // attribute name, value text
  std::optional<std::string> query;
  std::optional<std::string> severity;
  std::uint64_t limit = kDefaultSearchSize;  // 0 also means 100
  std::int64_t start_ns = std::numeric_limits<std::int64_t>::min();  // inclusive
  std::int64_t end_ns = std::numeric_limits<std::int64_t>::max();    // exclusive
};

// Columns and rows of an SQL answer; cells are JSON values.
struct SqlSearchResult {
  std::vector<std::string> columns;
  std::vector<std::vector<ov::codec::Json>> rows;
};

// "/<stream>/_search" (not "api") or "/api/<org>/<stream>/_search".
std::optional<std::string> search_stream_from_path(std::string_view path);

// The first of the keys holding an integer within int64.
std::optional<std::int64_t> first_integer_field(const ov::codec::Json& body, std::string_view a, std::string_view b,
                                                std::string_view c);

// The SQL text of a search body: "sql", else "query"."sql" (texts only).
std::optional<std::string> search_sql_text(const ov::codec::Json& body);

// The stream a search body names: "stream", "_stream", "index", "_index".
std::optional<std::string> search_stream_from_body(const ov::codec::Json& body);

// The request for a body (any JSON value) and its resolved stream. A "size"
// above kMaxSearchSize is lowered to it.
LogSearchRequest parse_log_search_request(const ov::codec::Json& body, std::string stream);

std::string log_search_reply(const std::vector<LogRecord>& hits);
std::string sql_search_reply(const SqlSearchResult& result);

}  // namespace ov::server::obs
