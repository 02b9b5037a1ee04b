#include "ov/stream/slow_query.hpp"

#include <atomic>
#include <mutex>

#include "ov/stream/metrics.hpp"
#include "ov/stream/telemetry.hpp"
#include "ov/util/text.hpp"
#include "text.hpp"

namespace ov::stream {

std::uint64_t parse_slow_query_threshold(std::optional<std::string_view> setting) {
  if (!setting || !text::valid_utf8(*setting)) return 0;
  return ov::util::parse_unsigned_decimal(text::trim_unicode_ws(*setting)).value_or(0);
}

namespace {
std::atomic<std::uint64_t> g_threshold_ms{0};
}  // namespace

void set_slow_query_threshold_ms(std::uint64_t ms) { g_threshold_ms.store(ms, std::memory_order_relaxed); }

std::uint64_t slow_query_threshold_ms() { return g_threshold_ms.load(std::memory_order_relaxed); }

SlowQueryDescriptor new_slow_query_descriptor(std::string_view kind, std::string_view query,
                                              std::optional<std::uint64_t> plan_ops,
                                              std::optional<double> cost_estimate) {
  SlowQueryDescriptor d;
  d.kind = std::string(kind);
  d.plan_ops = plan_ops;
  d.cost_estimate = cost_estimate;
  // Count characters by their first byte, so a cut never splits one.
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < query.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(query[i]) & 0xC0) != 0x80;
    if (starts_char) {
      if (chars == kSlowQueryTextChars) break;
      ++chars;
    }
  }
  d.query = std::string(query.substr(0, i));
  if (i < query.size()) d.query += "\u2026";
  return d;
}

std::optional<SlowQueryDescriptor> slow_query_descriptor(const QueryRequestView& r, std::uint64_t threshold_ms) {
  if (threshold_ms == 0) return std::nullopt;
  switch (r.op) {
    case QueryOp::Sql: return new_slow_query_descriptor("sql", r.text);
    case QueryOp::CypherQuery: return new_slow_query_descriptor("cypher", r.text);
    case QueryOp::GraphQl: return new_slow_query_descriptor("graphql", r.text);
    case QueryOp::UnifiedQuery: return new_slow_query_descriptor("unified_query", "<plan>", r.plan_ops);
    case QueryOp::UnifiedQueryText: return new_slow_query_descriptor("unified_query_text", r.text);
    case QueryOp::Sparql: return new_slow_query_descriptor("sparql", r.text);
    case QueryOp::Other: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<SlowQueryDescriptor> slow_query_descriptor(const QueryRequestView& r) {
  std::uint64_t t = slow_query_threshold_ms();
  if (t == 0) return std::nullopt;
  return slow_query_descriptor(r, t);
}

bool record_slow_query(const SlowQueryDescriptor& d, std::uint64_t secs, std::uint32_t nanos,
                       std::uint64_t threshold_ms) {
  if (threshold_ms == 0) return false;
  double elapsed_ms = (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
  if (static_cast<double>(threshold_ms) > elapsed_ms) return false;
  slow_query_total_metric().inc();
  if (log_enabled(Level::Warn, kSlowQueryTarget)) {
    log_event(Level::Warn, kSlowQueryTarget, "slow query (CONCEPT:OV-OS.observability.slow-query-descriptor)",
              {field("kind", d.kind), field_f64("elapsed_ms", elapsed_ms), field_u64("threshold_ms", threshold_ms),
               field_opt_u64("plan_ops", d.plan_ops), field_opt_f64("cost_estimate", d.cost_estimate),
               field_quoted("query", d.query)});
  }
  return true;
}

void record_slow_query(const SlowQueryDescriptor& d, std::uint64_t secs, std::uint32_t nanos) {
  std::uint64_t t = slow_query_threshold_ms();
  if (t == 0) return;
  record_slow_query(d, secs, nanos, t);
}

}  // namespace ov::stream
