// Down-sampling and alignment over points read from the store. Pure
// functions: inputs are expected in ascending time order and walked once.
// Only the first value of each point is used; a point without values counts
// as NaN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/tsdb/store.hpp"
#include "ov/util/result.hpp"

namespace ov::tsdb {

enum class TsAgg : std::uint8_t { First = 0, Last = 1, Min = 2, Max = 3, Mean = 4, Sum = 5, Count = 6 };

struct TsWindowRow {
  std::int64_t start = 0;
  double value = 0;
  std::uint64_t count = 0;
};

struct TsGapFillRow {
  std::int64_t ts = 0;
  std::optional<double> value;
  bool filled = false;
};

struct TsAsofRow {
  std::int64_t left_ts = 0;
  double left_value = 0;
  std::optional<std::int64_t> right_ts;
  std::optional<double> right_value;
};

using TsCell = std::variant<double, std::string>;

struct TsStream {
  std::string name;
  std::vector<std::pair<TsCell, std::int64_t>> rows;  // (cell, ts), ascending ts
};

struct TsAlignedRow {
  std::int64_t ts = 0;
  std::vector<std::optional<TsCell>> cells;
};

// Grid rows a single gap fill may produce.
inline constexpr std::uint64_t kMaxGapFillRows = 10'000'000;

std::vector<TsWindowRow> ts_window_aggregate(const std::vector<SeriesPoint>& points, std::int64_t width, TsAgg agg);
// Fails only when the grid would exceed kMaxGapFillRows rows.
ov::Result<std::vector<TsGapFillRow>> ts_gap_fill(const std::vector<SeriesPoint>& points, std::int64_t from,
                                                  std::int64_t to, std::int64_t step);
std::vector<TsAsofRow> ts_asof_join(const std::vector<SeriesPoint>& left, const std::vector<SeriesPoint>& right,
                                    std::optional<std::int64_t> tolerance);
std::vector<TsAlignedRow> ts_align_streams(const std::vector<TsStream>& streams,
                                           std::optional<std::int64_t> tolerance);

// The `TsWindow` request's names: first, last, min, max, avg|mean, sum, count
// (case-insensitive); else "unknown aggregate '<lowered>'".
ov::Result<TsAgg> parse_ts_agg(std::string_view name);

}  // namespace ov::tsdb
