// GCC 12 misreads the coroutine frame allocator of Boost.Asio as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "server/promql/promql_api.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "ov/codec/json.hpp"
#include "ov/tsdb/source.hpp"
#include "ov/util/text.hpp"
#include "server/http/blocking_job.hpp"
#include "server/http/form.hpp"

namespace ov::server::promql {
namespace {
namespace asio = boost::asio;
using ov::codec::Json;
using ov::tsdb::PromqlMatrix;
using ov::tsdb::PromqlValue;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::string_view kTimedOut = "query timed out in query execution";

std::int64_t saturate(double ns) {
  if (std::isnan(ns)) return 0;
  if (ns >= 9223372036854775808.0) return kMax;
  if (ns < -9223372036854775808.0) return kMin;
  return std::int64_t(ns);
}

std::optional<double> parse_seconds(std::string_view text) {
  std::string_view s = ov::util::trim_unicode_ws(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The source the evaluator reads through: it counts the samples a query
// loads and gives up past the cap or the deadline. A range query evaluates
// its expression once per step; with a window, each selector's series are
// read once for the whole window and every step takes its slice of them
// (a step that reaches outside the window reads the store itself).
class BoundedSource : public ov::tsdb::SeriesSource {
 public:
  struct Window {
    std::int64_t from, to;
  };
  BoundedSource(ov::tsdb::TsdbStore store, std::chrono::steady_clock::time_point deadline,
                std::optional<Window> window = std::nullopt)
      : inner_(std::move(store)), deadline_(deadline), window_(window) {}

  ov::Result<PromqlMatrix> select(const std::vector<ov::tsdb::LabelMatcher>& matchers, std::int64_t from,
                                  std::int64_t to) const override {
    if (std::chrono::steady_clock::now() >= deadline_) return ov::Error(std::string(kTimedOut));
    if (!window_ || from < window_->from || to > window_->to) return load(matchers, from, to);
    std::string key;
    for (const auto& m : matchers) key += m.name + '\x01' + m.value + '\x01' + char('0' + int(m.op)) + '\x02';
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      auto all = load(matchers, window_->from, window_->to);
      if (!all.ok()) return all;
      it = cache_.emplace(std::move(key), std::move(*all)).first;
    }
    PromqlMatrix out;
    out.reserve(it->second.size());
    for (const auto& s : it->second) {
      auto lo = std::lower_bound(s.points.begin(), s.points.end(), from,
                                 [](const auto& p, std::int64_t t) { return p.first < t; });
      auto hi = std::upper_bound(lo, s.points.end(), to, [](std::int64_t t, const auto& p) { return t < p.first; });
      out.push_back({s.labels, {lo, hi}});
    }
    return out;
  }

 private:
  ov::Result<PromqlMatrix> load(const std::vector<ov::tsdb::LabelMatcher>& matchers, std::int64_t from,
                                std::int64_t to) const {
    auto r = inner_.select(matchers, from, to);
    if (!r.ok()) return r;
    std::uint64_t n = 0;
    for (const auto& s : *r) n += s.points.size();
    if (samples_.fetch_add(n) + n > kMaxQuerySamples)
      return ov::Error("query processing would load too many samples into memory in query execution");
    return r;
  }

  ov::tsdb::TsdbSeriesSource inner_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<Window> window_;
  mutable std::atomic<std::uint64_t> samples_{0};
  mutable std::mutex mu_;
  mutable std::map<std::string, PromqlMatrix> cache_;
};

std::string compact(const Json& j) { return ov::codec::to_json_text(j, false); }

http::Reply reply(std::string status, const Json& body) {
  return {std::move(status), "application/json", compact(body), {}};
}
http::Reply success(const Json& data) {
  return reply("200 OK", Json::object({{"data", data}, {"status", Json::string("success")}}));
}
http::Reply failure(std::string status, std::string_view type, std::string message) {
  return reply(std::move(status), Json::object({{"error", Json::string(std::move(message))},
                                                {"errorType", Json::string(std::string(type))},
                                                {"status", Json::string("error")}}));
}
http::Reply bad_data(std::string message) { return failure("400 Bad Request", "bad_data", std::move(message)); }

Json sample_pair(std::int64_t t_ns, double v) {
  return Json::array({Json::number(double(t_ns) / 1e9), Json::string(prom_value_text(v))});
}
Json metric(const ov::tsdb::LabelSet& labels) {
  Json::Object o;
  for (const auto& [k, v] : labels) o[k] = Json::string(v);
  return Json::object(std::move(o));
}
Json matrix_json(const PromqlMatrix& m) {
  Json::Array out;
  for (const auto& s : m) {
    Json::Array values;
    for (const auto& [t, v] : s.points) values.push_back(sample_pair(t, v));
    out.push_back(Json::object({{"metric", metric(s.labels)}, {"values", Json::array(std::move(values))}}));
  }
  return Json::array(std::move(out));
}
Json instant_json(const PromqlValue& v, std::int64_t t) {
  switch (v.kind) {
    case PromqlValue::Kind::Scalar:
      return Json::object({{"result", sample_pair(t, v.scalar)}, {"resultType", Json::string("scalar")}});
    case PromqlValue::Kind::Vector: {
      Json::Array out;
      for (const auto& s : v.vector)
        out.push_back(Json::object({{"metric", metric(s.labels)}, {"value", sample_pair(t, s.value)}}));
      return Json::object({{"result", Json::array(std::move(out))}, {"resultType", Json::string("vector")}});
    }
    case PromqlValue::Kind::Matrix:
      return Json::object({{"result", matrix_json(v.matrix)}, {"resultType", Json::string("matrix")}});
  }
  return Json();
}

Json text_list(const std::vector<std::string>& xs) {
  Json::Array a;
  for (const auto& x : xs) a.push_back(Json::string(x));
  return Json::array(std::move(a));
}

template <class T>
http::Reply eval_outcome(const std::optional<http::JobOutcome<ov::Result<T>>>& out,
                         const std::function<Json(const T&)>& data) {
  if (!out) return failure("503 Service Unavailable", "timeout", std::string(kTimedOut));
  if (auto* f = std::get_if<http::JobFailure>(&*out))
    return failure("500 Internal Server Error", "internal", "eval task failed: " + f->what);
  const auto& r = std::get<1>(*out);
  if (!r.ok()) {
    if (r.message() == kTimedOut) return failure("503 Service Unavailable", "timeout", r.message());
    return bad_data(r.message());
  }
  return success(data(*r));
}
}  // namespace

ov::Result<PromqlMatrix> promql_range(const ov::tsdb::TsdbStore& tsdb, const std::string& query, std::int64_t start,
                                      std::int64_t end, std::int64_t step,
                                      std::chrono::steady_clock::time_point deadline) {
  auto expr = ov::tsdb::parse_promql(query);
  if (!expr.ok()) return expr.error();
  // The window covers the lookback and range selectors of up to twice it.
  std::int64_t lo = 0;
  if (__builtin_sub_overflow(start, 2 * kLookbackNs, &lo)) lo = std::numeric_limits<std::int64_t>::min();
  ov::tsdb::EvalContext ctx{std::make_shared<BoundedSource>(tsdb, deadline, BoundedSource::Window{lo, end}),
                            kLookbackNs};
  return ov::tsdb::eval_promql_range(ctx, *expr, start, end, step);
}

ov::Result<PromqlValue> promql_instant(const ov::tsdb::TsdbStore& tsdb, const std::string& query, std::int64_t t,
                                       std::chrono::steady_clock::time_point deadline) {
  auto expr = ov::tsdb::parse_promql(query);
  if (!expr.ok()) return expr.error();
  ov::tsdb::EvalContext ctx{std::make_shared<BoundedSource>(tsdb, deadline), kLookbackNs};
  return ov::tsdb::eval_promql(ctx, *expr, t);
}

ov::Result<std::int64_t> parse_prom_time(std::string_view text) {
  auto s = parse_seconds(text);
  if (!s) return ov::Error("cannot parse time '" + std::string(text) + "' (expected unix seconds)");
  return saturate(*s * 1e9);
}

ov::Result<std::int64_t> parse_prom_step(std::string_view text) {
  if (auto s = parse_seconds(text)) {
    std::int64_t ns = saturate(*s * 1e9);
    if (ns < 1) return ov::Error("step must be positive");
    return ns;
  }
  std::string_view s = ov::util::trim_unicode_ws(text);
  if (s.empty()) return ov::Error("empty duration");
  std::int64_t total = 0;
  while (!s.empty()) {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return ov::Error("bad duration");
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + digits, n);
    if (ec != std::errc()) return ov::Error("bad duration");
    s.remove_prefix(digits);
    std::int64_t unit = 0;
    if (s.starts_with("ms")) unit = 1'000'000, s.remove_prefix(2);
    else if (s.starts_with('s')) unit = 1'000'000'000, s.remove_prefix(1);
    else if (s.starts_with('m')) unit = 60'000'000'000, s.remove_prefix(1);
    else if (s.starts_with('h')) unit = 3'600'000'000'000, s.remove_prefix(1);
    else if (s.starts_with('d')) unit = 86'400'000'000'000, s.remove_prefix(1);
    else if (s.starts_with('w')) unit = 7 * 86'400'000'000'000, s.remove_prefix(1);
    else if (s.starts_with('y')) unit = 365 * 86'400'000'000'000, s.remove_prefix(1);
    else return ov::Error("bad duration unit");
    std::int64_t part = 0;
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total))
      return ov::Error("duration out of range");
  }
  if (total < 1) return ov::Error("step must be positive");
  return total;
}

std::string prom_value_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return ov::tsdb::format_count_value(v);
}

std::vector<std::string> label_names(const ov::tsdb::TsdbStore& store) {
  std::set<std::string> names;
  auto ids = ov::tsdb::list_series(store);
  if (ids.ok())
    for (const auto& id : *ids)
      for (const auto& [k, v] : ov::tsdb::labels_from_series_id(id)) names.insert(k);
  return {names.begin(), names.end()};
}

std::vector<std::string> label_values(const ov::tsdb::TsdbStore& store, std::string_view name) {
  std::set<std::string> values;
  auto ids = ov::tsdb::list_series(store);
  if (ids.ok())
    for (const auto& id : *ids) {
      auto labels = ov::tsdb::labels_from_series_id(id);
      if (auto it = labels.find(std::string(name)); it != labels.end() && !it->second.empty()) values.insert(it->second);
    }
  return {values.begin(), values.end()};
}

std::string prom_instant_data(const PromqlValue& value, std::int64_t t_ns) { return compact(instant_json(value, t_ns)); }
std::string prom_matrix_data(const PromqlMatrix& matrix) {
  return compact(Json::object({{"result", matrix_json(matrix)}, {"resultType", Json::string("matrix")}}));
}

asio::awaitable<http::Reply> serve_promql_request(std::string method, std::string path, std::string query,
                                                  std::string body, std::shared_ptr<obs::ObsStore> store,
                                                  std::chrono::milliseconds timeout) {
  auto params = http::parse_query_pairs(query);
  if (method == "POST") {
    auto more = http::parse_query_pairs(body);
    params.insert(params.end(), more.begin(), more.end());
  }
  auto param = [&](std::string_view name) -> std::optional<std::string> {
    if (const auto* v = http::query_param(params, name)) return *v;
    return std::nullopt;
  };
  ov::tsdb::TsdbStore tsdb = store->tsdb;
  // Jobs are named locals before they are awaited: GCC 12 destroys a
  // temporary argument of an awaited coroutine call a second time.

  if (path == "/api/v1/labels") {
    auto job = [tsdb] { return label_names(tsdb); };
    auto out = co_await http::run_blocking_job(std::move(job));
    co_return success(text_list(std::holds_alternative<http::JobFailure>(out) ? std::vector<std::string>{}
                                                                             : std::get<1>(out)));
  }
  if (path.size() > 20 && path.starts_with("/api/v1/label/") && path.ends_with("/values")) {
    std::string name = path.substr(14, path.size() - 14 - 7);
    auto job = [tsdb, name] { return label_values(tsdb, name); };
    auto out = co_await http::run_blocking_job(std::move(job));
    co_return success(text_list(std::holds_alternative<http::JobFailure>(out) ? std::vector<std::string>{}
                                                                             : std::get<1>(out)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (path == "/api/v1/query_range") {
    auto q = param("query");
    if (!q) co_return bad_data("missing 'query' parameter");
    auto start_text = param("start"), end_text = param("end"), step_text = param("step");
    if (!start_text || !end_text || !step_text) co_return bad_data("query_range requires start, end, step");
    auto start = parse_prom_time(*start_text);
    auto end = parse_prom_time(*end_text);
    auto step = parse_prom_step(*step_text);
    if (!start.ok() || !end.ok() || !step.ok()) co_return bad_data("invalid start/end/step");
    if (*end > *start && (std::uint64_t(*end) - std::uint64_t(*start)) / std::uint64_t(*step) >= std::uint64_t(kMaxRangeSteps))
      co_return bad_data("exceeded maximum resolution of 11,000 points per timeseries. Try decreasing the query "
                         "resolution (?step=XX)");
    auto job = [tsdb, q = *q, s = *start, e = *end, st = *step, deadline] {
      return promql_range(tsdb, q, s, e, st, deadline);
    };
    auto out = co_await http::run_blocking_job_until(std::move(job), deadline);
    co_return eval_outcome<PromqlMatrix>(out, [](const PromqlMatrix& m) {
      return Json::object({{"result", matrix_json(m)}, {"resultType", Json::string("matrix")}});
    });
  }
  if (path == "/api/v1/query") {
    auto q = param("query");
    if (!q) co_return bad_data("missing 'query' parameter");
    std::int64_t t = obs::wall_clock_ns();
    if (auto time_text = param("time")) {
      auto parsed = parse_prom_time(*time_text);
      if (!parsed.ok()) co_return bad_data(parsed.message());
      t = *parsed;
    }
    auto job = [tsdb, q = *q, t, deadline] { return promql_instant(tsdb, q, t, deadline); };
    auto out = co_await http::run_blocking_job_until(std::move(job), deadline);
    co_return eval_outcome<PromqlValue>(out, [t](const PromqlValue& v) { return instant_json(v, t); });
  }
  co_return failure("404 Not Found", "not_found", "unknown PromQL endpoint");
}

}  // namespace ov::server::promql
