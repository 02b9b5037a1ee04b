#include "server/handlers/timeseries/timeseries.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "ov/codec/msgpack.hpp"
#include "ov/tsdb/query.hpp"

namespace ov::server::timeseries {

namespace {

using ov::codec::ByteView;
using ov::codec::Reader;
using ov::codec::Writer;
using ov::method::Method;
using transport::Bytes;
using transport::Response;

// Points reserved ahead of a declared array length that is not trusted.
constexpr std::uint32_t kReservePoints = 32'768;

// An array of numbers read by `one`, or a bin whose bytes are the numbers.
template <class T, class ReadOne>
ov::Result<std::vector<T>> decode_numbers(Reader& r, ReadOne one) {
  OV_ASSIGN_OR_RETURN(std::uint8_t marker, r.peek_marker());
  std::vector<T> out;
  if (ov::codec::family_of(marker) == ov::codec::Family::Bin) {
    OV_ASSIGN_OR_RETURN(ByteView b, r.read_bin());
    out.assign(b.begin(), b.end());
    return out;
  }
  OV_ASSIGN_OR_RETURN(std::uint32_t n, r.read_array_header());
  OV_TRY(r.enter());
  out.reserve(std::min<std::uint32_t>(n, r.remaining()));
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(T v, one(r));
    out.push_back(v);
  }
  r.leave();
  return out;
}

ov::Result<std::vector<double>> decode_values(Reader& r) {
  return decode_numbers<double>(r, [](Reader& x) { return x.read_f64(); });
}

ov::Result<std::vector<ov::tsdb::SeriesPoint>> decode_points(ByteView bytes) {
  Reader r(bytes, 1024);
  OV_ASSIGN_OR_RETURN(std::uint32_t n, r.read_array_header());
  OV_TRY(r.enter());
  std::vector<ov::tsdb::SeriesPoint> out;
  out.reserve(std::min(n, kReservePoints));
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(std::uint32_t len, r.read_array_header());
    if (len < 2) return ov::Error("invalid length " + std::to_string(len) + ", expected a tuple of size 2");
    if (len > 2) return ov::Error("array had incorrect length, expected 2");
    OV_TRY(r.enter());
    ov::tsdb::SeriesPoint p;
    OV_ASSIGN_OR_RETURN(p.ts, r.read_int("i64"));
    OV_ASSIGN_OR_RETURN(p.values, decode_values(r));
    r.leave();
    out.push_back(std::move(p));
  }
  r.leave();
  return out;
}

// An array of integers, or a bin whose bytes are the timestamps.
ov::Result<std::vector<std::int64_t>> decode_timestamps(ByteView bytes) {
  Reader r(bytes, 1024);
  return decode_numbers<std::int64_t>(r, [](Reader& x) { return x.read_int("i64"); });
}

Response bytes_reply(std::uint64_t id, Writer& w) {
  if (!w.ok()) return Response::fail(id, "time-series result encoding failed: " + w.status().message());
  return Response::ok(id, w.take());
}

template <class T>
std::optional<Response> store_error(std::uint64_t id, const ov::tsdb::TsResult<T>& r) {
  if (r.ok()) return std::nullopt;
  return Response::fail(id, r.error().text());
}

Response append(const ov::method::TsAppendParams& p, ov::tsdb::TsdbStore& store, std::uint64_t id) {
  auto points = decode_points(ByteView(p.points_msgpack.data(), p.points_msgpack.size()));
  if (!points.ok()) return Response::fail(id, "invalid points_msgpack: " + points.message());
  const std::uint64_t n = points.value().size();
  if (n == 0) return Response::ok(id, std::uint64_t{0});
  auto st = ov::tsdb::append_batch(store, p.series_id, p.n_fields, p.bucket_ns, p.field_names, points.value());
  if (auto e = store_error(id, st)) return std::move(*e);
  return Response::ok(id, n);
}

Response range(const ov::method::TsRangeParams& p, const ov::tsdb::TsdbStore& store, std::uint64_t id) {
  auto pts = ov::tsdb::ts_query_range(store, p.series_id, p.from, p.to);
  if (auto e = store_error(id, pts)) return std::move(*e);
  Writer w;
  w.write_array_header(pts.value().size());
  for (const auto& pt : pts.value()) {
    w.write_array_header(2);
    w.write_int(pt.ts);
    w.write_array_header(pt.values.size());
    for (double v : pt.values) w.write_f64(v);
  }
  return bytes_reply(id, w);
}

Response asof(const ov::method::TsAsofJoinParams& p, const ov::tsdb::TsdbStore& store, std::uint64_t id) {
  auto left = decode_timestamps(ByteView(p.left_ts_msgpack.data(), p.left_ts_msgpack.size()));
  if (!left.ok()) return Response::fail(id, "invalid left_ts_msgpack: " + left.message());
  const auto& ts = left.value();
  auto right = ov::tsdb::ts_query_range(store, p.series_id, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max());
  if (auto e = store_error(id, right)) return std::move(*e);
  std::vector<std::size_t> order(ts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ts[a] < ts[b]; });
  std::vector<ov::tsdb::SeriesPoint> sorted;
  sorted.reserve(ts.size());
  for (auto k : order) sorted.push_back({ts[k], {0.0}});
  auto rows = ov::tsdb::ts_asof_join(sorted, right.value(), p.tolerance);
  std::vector<std::optional<double>> values(ts.size());
  for (std::size_t k = 0; k < order.size() && k < rows.size(); ++k) values[order[k]] = rows[k].right_value;
  Writer w;
  w.write_array_header(values.size());
  for (const auto& v : values) {
    if (v) w.write_f64(*v);
    else w.write_nil();
  }
  return bytes_reply(id, w);
}

Response window(const ov::method::TsWindowParams& p, const ov::tsdb::TsdbStore& store, std::uint64_t id) {
  auto agg = ov::tsdb::parse_ts_agg(p.agg);
  if (!agg.ok()) return Response::fail(id, agg.message());
  auto pts = ov::tsdb::ts_query_range(store, p.series_id, p.from, p.to);
  if (auto e = store_error(id, pts)) return std::move(*e);
  auto rows = ov::tsdb::ts_window_aggregate(pts.value(), p.width, agg.value());
  Writer w;
  w.write_array_header(rows.size());
  for (const auto& row : rows) {
    w.write_array_header(3);
    w.write_int(row.start);
    w.write_f64(row.value);
    w.write_uint(row.count);
  }
  return bytes_reply(id, w);
}

Response gap_fill(const ov::method::TsGapFillParams& p, const ov::tsdb::TsdbStore& store, std::uint64_t id) {
  auto pts = ov::tsdb::ts_query_range(store, p.series_id, p.from, p.to);
  if (auto e = store_error(id, pts)) return std::move(*e);
  auto rows = ov::tsdb::ts_gap_fill(pts.value(), p.from, p.to, p.step);
  if (!rows.ok()) return Response::fail(id, rows.message());
  Writer w;
  w.write_array_header(rows.value().size());
  for (const auto& row : rows.value()) {
    w.write_array_header(3);
    w.write_int(row.ts);
    w.write_f64(row.value.value_or(std::numeric_limits<double>::quiet_NaN()));
    w.write_bool(row.filled);
  }
  return bytes_reply(id, w);
}

// Series belong to no graph; the request's graph stands for them.
std::optional<Response> check_access(const Method& m, std::uint64_t id, const StateHandle& state,
                                     const std::string& graph, const std::optional<std::string>& agent) {
  if (!dispatch::policy_has_identities(state)) return std::nullopt;
  auto reg = dispatch::registry_of(state);
  auto resolved = reg ? reg->find(graph) : std::nullopt;
  if (!resolved) return Response::fail(id, "Graph '" + graph + "' not found");
  if (auto st = dispatch::require_graph_access(state, agent, *resolved, m.index() == Method::kTsAppend); !st.ok())
    return Response::fail(id, st.message());
  return std::nullopt;
}

}  // namespace

ov::Result<std::vector<ov::tsdb::SeriesPoint>> decode_ts_points(ByteView bytes) {
  auto r = decode_points(bytes);
  if (!r.ok()) return ov::Error("invalid points_msgpack: " + r.message());
  return r;
}

bool is_timeseries_request(std::uint32_t ix) {
  return ix == Method::kTsAppend || ix == Method::kTsRange || ix == Method::kTsAsofJoin || ix == Method::kTsWindow ||
         ix == Method::kTsGapFill;
}

std::optional<Response> handle_timeseries(const Method& m, std::uint64_t id, const StateHandle& state,
                                          const std::string& graph, const std::optional<std::string>& agent) {
  if (!is_timeseries_request(m.index())) return std::nullopt;
  auto store = state->read([](const ServerState& s) { return s.tsdb; });
  if (!store) return Response::fail(id, "time-series store not configured");
  if (auto denied = check_access(m, id, state, graph, agent)) return std::move(*denied);
  try {
    switch (m.index()) {
      case Method::kTsAppend: return append(*m.if_TsAppend(), *store, id);
      case Method::kTsRange: return range(*m.if_TsRange(), *store, id);
      case Method::kTsAsofJoin: return asof(*m.if_TsAsofJoin(), *store, id);
      case Method::kTsWindow: return window(*m.if_TsWindow(), *store, id);
      default: return gap_fill(*m.if_TsGapFill(), *store, id);
    }
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("Blocking compute task failed: ") + e.what());
  }
}

}  // namespace ov::server::timeseries
