#include "ov/tsdb/query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ov::tsdb {

namespace {

double first_value(const SeriesPoint& p) {
  return p.values.empty() ? std::numeric_limits<double>::quiet_NaN() : p.values[0];
}

double aggregate(const std::vector<double>& xs, TsAgg agg) {
  switch (agg) {
    case TsAgg::First: return xs.front();
    case TsAgg::Last: return xs.back();
    case TsAgg::Min: {
      double m = std::numeric_limits<double>::infinity();
      for (double x : xs)
        if (!std::isnan(x) && x < m) m = x;
      return m;
    }
    case TsAgg::Max: {
      double m = -std::numeric_limits<double>::infinity();
      for (double x : xs)
        if (!std::isnan(x) && x > m) m = x;
      return m;
    }
    case TsAgg::Sum:
    case TsAgg::Mean: {
      double s = -0.0;
      for (double x : xs) s += x;
      return agg == TsAgg::Sum ? s : s / static_cast<double>(xs.size());
    }
    case TsAgg::Count: return static_cast<double>(xs.size());
  }
  return 0;
}

// m - c > tol without overflow.
bool beyond(std::int64_t m, std::int64_t c, std::int64_t tol) {
  return static_cast<__int128>(m) - static_cast<__int128>(c) > static_cast<__int128>(tol);
}

// Shared as-of pass: for each left time, the index of the matched right row.
template <class RightTs>
std::vector<std::optional<std::size_t>> asof_indices(const std::vector<std::int64_t>& left, std::size_t n_right,
                                                     RightTs right_ts, std::optional<std::int64_t> tol) {
  std::vector<std::optional<std::size_t>> out;
  out.reserve(left.size());
  std::size_t cur = 0;
  std::optional<std::size_t> cand;
  for (std::int64_t m : left) {
    while (cur < n_right && right_ts(cur) <= m) cand = cur++;
    if (cand && !(tol && beyond(m, right_ts(*cand), *tol))) out.push_back(cand);
    else out.push_back(std::nullopt);
  }
  return out;
}

}  // namespace

std::vector<TsWindowRow> ts_window_aggregate(const std::vector<SeriesPoint>& points, std::int64_t width, TsAgg agg) {
  std::vector<TsWindowRow> out;
  if (width <= 0) return out;
  std::size_t i = 0;
  std::vector<double> xs;
  while (i < points.size()) {
    const std::int64_t s = points[i].ts - points[i].ts % width;
    xs.clear();
    while (i < points.size() && points[i].ts - points[i].ts % width == s) xs.push_back(first_value(points[i++]));
    out.push_back({s, aggregate(xs, agg), xs.size()});
  }
  return out;
}

ov::Result<std::vector<TsGapFillRow>> ts_gap_fill(const std::vector<SeriesPoint>& points, std::int64_t from,
                                                  std::int64_t to, std::int64_t step) {
  std::vector<TsGapFillRow> out;
  if (step <= 0 || from >= to) return out;
  const __int128 rows = (static_cast<__int128>(to) - from + step - 1) / step;
  if (rows > static_cast<__int128>(kMaxGapFillRows))
    return ov::Error("gap fill grid of " + std::to_string(static_cast<long long>(rows)) +
                     " rows exceeds the limit of " + std::to_string(kMaxGapFillRows));
  out.reserve(static_cast<std::size_t>(rows));
  std::size_t cur = 0;
  std::optional<double> carried;
  for (__int128 t = from; t < to; t += step) {
    bool exact = false;
    bool took = false;
    double last = 0;
    while (cur < points.size() && points[cur].ts <= t) {
      if (points[cur].ts == t) exact = true;
      last = first_value(points[cur]);
      took = true;
      ++cur;
    }
    if (took) carried = last;
    out.push_back({static_cast<std::int64_t>(t), carried, carried.has_value() && !exact});
  }
  return out;
}

std::vector<TsAsofRow> ts_asof_join(const std::vector<SeriesPoint>& left, const std::vector<SeriesPoint>& right,
                                    std::optional<std::int64_t> tolerance) {
  std::vector<std::int64_t> lt;
  lt.reserve(left.size());
  for (const auto& p : left) lt.push_back(p.ts);
  auto idx = asof_indices(lt, right.size(), [&](std::size_t i) { return right[i].ts; }, tolerance);
  std::vector<TsAsofRow> out;
  out.reserve(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    TsAsofRow r{left[i].ts, first_value(left[i]), std::nullopt, std::nullopt};
    if (idx[i]) {
      r.right_ts = right[*idx[i]].ts;
      r.right_value = first_value(right[*idx[i]]);
    }
    out.push_back(r);
  }
  return out;
}

std::vector<TsAlignedRow> ts_align_streams(const std::vector<TsStream>& streams,
                                           std::optional<std::int64_t> tolerance) {
  std::vector<std::int64_t> times;
  for (const auto& s : streams)
    for (const auto& r : s.rows) times.push_back(r.second);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<TsAlignedRow> out;
  if (times.empty()) return out;
  out.resize(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    out[i].ts = times[i];
    out[i].cells.resize(streams.size());
  }
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const auto& rows = streams[s].rows;
    auto idx = asof_indices(times, rows.size(), [&](std::size_t i) { return rows[i].second; }, tolerance);
    for (std::size_t i = 0; i < times.size(); ++i)
      if (idx[i]) out[i].cells[s] = rows[*idx[i]].first;
  }
  return out;
}

ov::Result<TsAgg> parse_ts_agg(std::string_view name) {
  std::string l(name);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (l == "first") return TsAgg::First;
  if (l == "last") return TsAgg::Last;
  if (l == "min") return TsAgg::Min;
  if (l == "max") return TsAgg::Max;
  if (l == "avg" || l == "mean") return TsAgg::Mean;
  if (l == "sum") return TsAgg::Sum;
  if (l == "count") return TsAgg::Count;
  return ov::Error("unknown aggregate '" + l + "'");
}

}  // namespace ov::tsdb
