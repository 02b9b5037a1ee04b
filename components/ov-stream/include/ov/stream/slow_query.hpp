// Slow-query log: with ORVANE_SLOW_QUERY_MS set, queries that take at least
// that long are counted and reported as one warning event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::stream {

inline constexpr std::string_view kSlowQueryTarget = "orvane::slow_query";
inline constexpr std::size_t kSlowQueryTextChars = 512;

struct SlowQueryDescriptor {
  std::string kind;   // "sql", "cypher", "graphql", "unified_query", "unified_query_text", "sparql", "pgwire_sql"
  std::string query;  // first 512 characters, then "…" when longer
  std::optional<std::uint64_t> plan_ops;
  std::optional<double> cost_estimate;
};

// The request operations the dispatcher measures; the dispatcher maps its
// request to this view (Other for every operation that is not a query).
enum class QueryOp { Sql, CypherQuery, GraphQl, UnifiedQuery, UnifiedQueryText, Sparql, Other };
struct QueryRequestView {
  QueryOp op = QueryOp::Other;
  std::string_view text;       // the query text (unused for UnifiedQuery)
  std::uint64_t plan_ops = 0;  // number of operators of a UnifiedQuery plan
};

// Threshold in milliseconds from a setting value: trimmed, optional "+",
// decimal digits within 64 bits; anything else (and absence) gives 0 (off).
std::uint64_t parse_slow_query_threshold(std::optional<std::string_view> setting);
// The threshold in force, 0 (off) until start-up sets it from
// ORVANE_SLOW_QUERY_MS.
void set_slow_query_threshold_ms(std::uint64_t ms);
std::uint64_t slow_query_threshold_ms();

SlowQueryDescriptor new_slow_query_descriptor(std::string_view kind, std::string_view query,
                                              std::optional<std::uint64_t> plan_ops = std::nullopt,
                                              std::optional<double> cost_estimate = std::nullopt);

// None when the threshold is 0 or the operation is not one of the six queries.
std::optional<SlowQueryDescriptor> slow_query_descriptor(const QueryRequestView& request);
std::optional<SlowQueryDescriptor> slow_query_descriptor(const QueryRequestView& request, std::uint64_t threshold_ms);

// Counts and logs the query when elapsed >= threshold (threshold 0: off).
void record_slow_query(const SlowQueryDescriptor& d, std::uint64_t secs, std::uint32_t nanos);
// The same with an explicit threshold; true when the query was slow.
bool record_slow_query(const SlowQueryDescriptor& d, std::uint64_t secs, std::uint32_t nanos,
                       std::uint64_t threshold_ms);

}  // namespace ov::stream
