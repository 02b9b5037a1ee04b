// The time-series requests: append a batch of points, read a range, join
// timestamps as of the latest point at or before each, down-sample into
// windows, and fill a grid by carrying the last value forward. Points and
// timestamps arrive as embedded MessagePack; results other than the append
// count go back as MessagePack in a bin value.
//
// Series name no graph: under row-level security the agent needs read
// access to the request's graph for reads and write access for appends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ov/tsdb/store.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::timeseries {

// [[ts, [v, ...]], ...]; values may also be a bin, one number per byte.
// Errors read "invalid points_msgpack: {decoder's message}".
ov::Result<std::vector<ov::tsdb::SeriesPoint>> decode_ts_points(ov::codec::ByteView bytes);

bool is_timeseries_request(std::uint32_t method_index);

// None for any other method.
std::optional<transport::Response> handle_timeseries(const ov::method::Method& m, std::uint64_t id,
                                                     const StateHandle& state, const std::string& graph,
                                                     const std::optional<std::string>& agent);

}  // namespace ov::server::timeseries
