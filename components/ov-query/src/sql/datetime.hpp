// Calendar arithmetic and the text forms of timestamps (microseconds since
// 1970-01-01 00:00, no zone), dates (days since 1970-01-01) and intervals
// (months, days, microseconds), in the proleptic Gregorian calendar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/util/result.hpp"

namespace ov::query::sql::dt {

inline constexpr std::int64_t kMicrosPerSecond = 1000000;
inline constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
Civil civil_from_days(std::int64_t days);
unsigned days_in_month(std::int64_t y, unsigned m);

struct Interval {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// Floor division helpers (toward negative infinity).
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);

// Display forms of result cells: 2024-01-31T00:00:01.500 (fraction only
// when not zero: 3 digits for whole milliseconds, else 6) and 2024-01-31.
std::string iso_timestamp_text(std::int64_t micros);
std::string date_text(std::int64_t days);

// PostgreSQL's output forms: "2024-01-31 00:00:01.5", "2024-01-31" and
// "1 year 2 mons 3 days 04:05:06.5".
std::string pg_timestamp_text(std::int64_t micros);
std::string pg_interval_text(const Interval& iv);

// Input forms. Timestamps: "YYYY-MM-DD", optionally followed by a space or
// T and HH:MM[:SS[.fraction]], then an optional zone (Z, +HH, +HH:MM), the
// instant being converted to UTC; also "epoch". Dates: "YYYY-MM-DD" (a time
// part is dropped). Intervals: quantity-unit pairs ("5 minutes", "1 day",
// "2 hours 30 mins", "1 year 2 mons", "-3 days"), optional "ago", and an
// HH:MM[:SS[.f]] clock part. Errors are PostgreSQL's texts: invalid input
// syntax for type timestamp: "x".
Result<std::int64_t> parse_timestamp(std::string_view text);
Result<std::int64_t> parse_date(std::string_view text);
Result<Interval> parse_interval(std::string_view text);

// Timestamp plus interval: months first (day clamped to the month's
// length), then days, then microseconds. Fails with "timestamp out of range".
Result<std::int64_t> add_interval(std::int64_t ts, const Interval& iv);

// The 64-bit micros of an interval taking a month as 30 days, for ordering.
long double interval_sort_micros(const Interval& iv);

}  // namespace ov::query::sql::dt
