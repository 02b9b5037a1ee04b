// The PromQL HTTP query API of the observability listener: instant and
// range queries, label names and label values over the observability
// store's time-series file. Replies are compact JSON in the Prometheus API
// shapes. Evaluation runs on the blocking pool under three bounds: at most
// kMaxRangeSteps steps per range query and kMaxQuerySamples samples loaded
// (400 "bad_data"), and the time limit (503 "timeout").
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ov/tsdb/promql.hpp"
#include "ov/tsdb/store.hpp"
#include "ov/util/result.hpp"
#include "server/http/framing.hpp"
#include "server/obs/obs_store.hpp"

namespace ov::server::promql {

inline constexpr std::int64_t kMaxRangeSteps = 11'000;
inline constexpr std::uint64_t kMaxQuerySamples = 10'000'000;
inline constexpr std::int64_t kLookbackNs = 300'000'000'000;

// Unix seconds (fractions allowed, blanks around ignored) as nanoseconds,
// saturating; "NaN" is 0. Errors: "cannot parse time '{}' (expected unix seconds)".
ov::Result<std::int64_t> parse_prom_time(std::string_view text);
// Seconds as above, or a duration such as 30s, 5m or 1h30m (ms, s, m, h, d,
// w, y); at least 1 ns.
ov::Result<std::int64_t> parse_prom_step(std::string_view text);
// "NaN", "+Inf", "-Inf", else the shortest plain decimal.
std::string prom_value_text(double v);

// Label names of every series, and the values of one label, ascending.
std::vector<std::string> label_names(const ov::tsdb::TsdbStore& store);
std::vector<std::string> label_values(const ov::tsdb::TsdbStore& store, std::string_view name);

// Evaluation over the store under the bounds (blocking). A range query reads
// each selector's series once for its whole window.
ov::Result<ov::tsdb::PromqlMatrix> promql_range(const ov::tsdb::TsdbStore& tsdb, const std::string& query,
                                                std::int64_t start, std::int64_t end, std::int64_t step,
                                                std::chrono::steady_clock::time_point deadline);
ov::Result<ov::tsdb::PromqlValue> promql_instant(const ov::tsdb::TsdbStore& tsdb, const std::string& query,
                                                 std::int64_t t, std::chrono::steady_clock::time_point deadline);

// Instant and range results as the "data" member of a reply.
std::string prom_instant_data(const ov::tsdb::PromqlValue& value, std::int64_t t_ns);
std::string prom_matrix_data(const ov::tsdb::PromqlMatrix& matrix);

boost::asio::awaitable<http::Reply> serve_promql_request(std::string method, std::string path, std::string query,
                                                         std::string body, std::shared_ptr<obs::ObsStore> store,
                                                         std::chrono::milliseconds timeout);

}  // namespace ov::server::promql
