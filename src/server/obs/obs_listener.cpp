// GCC 12 misreads the coroutine frame allocator of Boost.Asio as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "server/obs/obs_listener.hpp"

#include <mutex>

#include "ov/util/log.hpp"
#include "ov/util/text.hpp"
#include "server/http/blocking_job.hpp"
#include "server/http/form.hpp"
#include "server/obs/ingest_formats.hpp"
#include "server/obs/remote_write.hpp"
#include "server/promql/promql_api.hpp"
#include "server/traces/otlp_traces.hpp"

namespace ov::server::obs {
namespace {
namespace asio = boost::asio;
using http::JobFailure;
using http::Reply;
using http::run_blocking_job;
using ov::codec::Json;

Reply text(std::string status, std::string body) { return {std::move(status), "text/plain", std::move(body), {}}; }
Reply json(std::string status, std::string body) {
  return {std::move(status), "application/json", std::move(body), {}};
}

template <class T>
const JobFailure* failed(const http::JobOutcome<T>& o) {
  return std::get_if<JobFailure>(&o);
}

enum class IngestKind { OtlpLogs, Bulk, Document, JsonLines };

// Every job below is a named local before it is awaited, and what it takes
// over sits in a shared holder: GCC 12 destroys a temporary argument of an
// awaited coroutine call a second time.

asio::awaitable<Reply> ingest_logs(IngestKind kind, std::vector<LogRecord> records, std::shared_ptr<ObsStore> store) {
  auto batch = std::make_shared<std::vector<LogRecord>>(std::move(records));
  auto job = [store, batch] { return ingest_log_records(*store, std::move(*batch)); };
  auto out = co_await run_blocking_job(std::move(job));
  if (auto* f = failed(out)) co_return text("500 Internal Server Error", "ingest task failed: " + f->what);
  const auto& r = std::get<1>(out);
  if (!r.ok()) co_return text("500 Internal Server Error", "ingest failed: " + r.message());
  switch (kind) {
    case IngestKind::OtlpLogs: co_return json("200 OK", R"({"partialSuccess":{}})");
    case IngestKind::Bulk: co_return json("200 OK", bulk_ingest_reply(r->accepted));
    case IngestKind::Document:
      co_return json("201 Created", R"({"result":"created","_shards":{"total":1,"successful":1,"failed":0}})");
    case IngestKind::JsonLines:
      co_return json("200 OK", R"({"successful":)" + std::to_string(r->accepted) + R"(,"failed":0,"segments":)" +
                                   std::to_string(r->segments) + "}");
  }
  co_return text("500 Internal Server Error", "ingest failed");
}

asio::awaitable<Reply> remote_write(const std::string& body, std::shared_ptr<ObsStore> store) {
  auto req = decode_remote_write(body);
  if (!req.ok()) co_return text("400 Bad Request", req.message());
  auto decoded = std::make_shared<WriteRequest>(std::move(*req));
  auto job = [store, decoded] { return ingest_remote_write(store->tsdb, *decoded); };
  auto out = co_await run_blocking_job(std::move(job));
  if (auto* f = failed(out)) co_return text("500 Internal Server Error", "remote_write task failed: " + f->what);
  const auto& r = std::get<1>(out);
  if (!r.ok()) co_return text("500 Internal Server Error", "remote_write ingest failed: " + r.message());
  if (r->samples == 0) co_return text("204 No Content", "");
  co_return json("200 OK", R"({"series":)" + std::to_string(r->series) + R"(,"samples":)" +
                               std::to_string(r->samples) + "}");
}

asio::awaitable<Reply> log_search(const http::HttpRequest& req, std::shared_ptr<ObsStore> store) {
  Json body = Json::object();
  if (!ov::util::trim_unicode_ws(req.body_text).empty()) {
    auto parsed = ov::codec::parse_json_text(req.body_text);
    if (!parsed.ok()) co_return text("400 Bad Request", "parse _search JSON: " + parsed.message());
    body = std::move(*parsed);
  }
  if (auto sql = search_sql_text(body)) {
    auto job = [store, sql = *sql]() { return search_logs_sql(*store, sql); };
    auto out = co_await run_blocking_job(std::move(job));
    if (auto* f = failed(out)) co_return text("500 Internal Server Error", "sql search task failed: " + f->what);
    const auto& r = std::get<1>(out);
    if (!r.ok()) co_return text("400 Bad Request", "sql search failed: " + r.message());
    co_return json("200 OK", sql_search_reply(*r));
  }
  auto stream = search_stream_from_path(req.path());
  if (!stream) stream = search_stream_from_body(body);
  if (!stream) stream = http::raw_query_value(req.query(), "stream");
  if (!stream)
    co_return text("400 Bad Request",
                   "search requires a stream (path /api/<org>/<stream>/_search or body `stream`)");
  auto request = parse_log_search_request(body, *stream);
  auto job = [store, request]() { return search_logs(*store, request); };
  auto out = co_await run_blocking_job(std::move(job));
  if (auto* f = failed(out)) co_return text("500 Internal Server Error", "search task failed: " + f->what);
  const auto& r = std::get<1>(out);
  if (!r.ok()) co_return text("400 Bad Request", "search failed: " + r.message());
  co_return json("200 OK", log_search_reply(*r));
}

asio::awaitable<Reply> ingest_traces(const std::string& body, std::shared_ptr<ObsStore> store) {
  auto spans = traces::parse_otlp_traces(body);
  if (!spans.ok()) co_return text("400 Bad Request", spans.message());
  auto list = std::make_shared<std::vector<ov::tsdb::Span>>(std::move(*spans));
  auto span_store = store->spans;
  auto job = [span_store, list] { return span_store->insert_spans(std::move(*list)); };
  auto out = co_await run_blocking_job(std::move(job));
  std::size_t n = failed(out) ? 0 : std::get<1>(out);
  co_return json("200 OK", R"({"partialSuccess":{},"accepted":)" + std::to_string(n) + "}");
}

asio::awaitable<Reply> search_traces(const http::HttpRequest& req, std::shared_ptr<ObsStore> store) {
  ov::tsdb::TraceQuery q;
  if (req.method == "POST" && !ov::util::trim_unicode_ws(req.body_text).empty()) {
    auto parsed = ov::codec::parse_json_text(req.body_text);
    if (!parsed.ok()) co_return text("400 Bad Request", "parse trace query JSON: " + parsed.message());
    q = traces::trace_query_from_json(*parsed);
  } else {
    q = traces::trace_query_from_params(req.query());
  }
  auto job = [spans = store->spans, q]() { return spans->find_traces(q); };
  auto out = co_await run_blocking_job(std::move(job));
  co_return json("200 OK", traces::traces_reply_json(failed(out) ? std::vector<ov::tsdb::TraceView>{}
                                                                  : std::get<1>(out)));
}

asio::awaitable<Reply> one_trace(std::string id, std::shared_ptr<ObsStore> store) {
  if (id.empty()) co_return text("404 Not Found", "missing trace id");
  auto job = [spans = store->spans, id]() { return spans->trace_view(id); };
  auto out = co_await run_blocking_job(std::move(job));
  if (failed(out) || !std::get<1>(out)) co_return text("404 Not Found", "unknown trace");
  co_return json("200 OK", traces::trace_reply_json(*std::get<1>(out)));
}

asio::awaitable<Reply> dependencies(std::shared_ptr<ObsStore> store) {
  auto job = [spans = store->spans]() { return spans->service_dependencies(); };
  auto out = co_await run_blocking_job(std::move(job));
  co_return json("200 OK", traces::dependencies_reply_json(failed(out) ? std::vector<ov::tsdb::ServiceDependency>{}
                                                                        : std::get<1>(out)));
}

struct ListenerStores {
  std::mutex mu;
  std::vector<std::weak_ptr<ObsStore>> stores;
};
ListenerStores& listener_stores() {
  static auto* s = new ListenerStores;
  return *s;
}

bool is_promql_path(std::string_view p) {
  return p.starts_with("/api/v1/query") || p == "/api/v1/labels" || p.starts_with("/api/v1/label/");
}
}  // namespace

asio::awaitable<Reply> handle_obs_request(http::HttpRequest req, std::shared_ptr<ObsStore> store,
                                          ObsListenerOptions options) {
  const std::string path(req.path());
  const std::string& m = req.method;
  if (m == "OPTIONS") co_return text("204 No Content", "");
  if (path == "/healthz" || (m == "GET" && path == "/")) co_return text("200 OK", "ok");
  if (is_promql_path(path)) {
    std::string query(req.query());
    co_return co_await promql::serve_promql_request(m, path, std::move(query), req.body_text, store,
                                                    options.promql_timeout);
  }
  if (path == "/api/services/dependencies" || path == "/api/dependencies") co_return co_await dependencies(store);
  if (m == "POST" && path == "/v1/traces") co_return co_await ingest_traces(req.body_text, store);
  if (path == "/api/traces") co_return co_await search_traces(req, store);
  if (path.starts_with("/api/traces/")) {
    std::string id = path.substr(12);
    co_return co_await one_trace(std::move(id), store);
  }
  if (m == "POST" && path == "/api/v1/write") co_return co_await remote_write(req.body, store);
  if (m != "POST") co_return text("405 Method Not Allowed", "POST only");
  if (path.ends_with("/_search")) co_return co_await log_search(req, store);

  const std::string stream = default_stream_of(req.query());
  if (path == "/v1/logs") {
    auto records = parse_otlp_logs(req.body_text, stream);
    if (!records.ok()) co_return text("400 Bad Request", records.message());
    co_return co_await ingest_logs(IngestKind::OtlpLogs, std::move(*records), store);
  }
  if (path.ends_with("/_bulk")) {
    auto records = parse_bulk_logs(req.body_text, stream);
    co_return co_await ingest_logs(IngestKind::Bulk, std::move(records), store);
  }
  if (auto index = doc_index_from_path(path)) {
    auto doc = ov::codec::parse_json_text(req.body_text);
    if (!doc.ok()) co_return text("400 Bad Request", "parse _doc JSON: " + doc.message());
    std::vector<LogRecord> one;
    one.push_back(normalize_log_record(*doc, *index));
    co_return co_await ingest_logs(IngestKind::Document, std::move(one), store);
  }
  if (path == "/" || path == "/logs" || path == "/api/logs") {
    auto records = parse_json_logs(req.body_text, stream);
    co_return co_await ingest_logs(IngestKind::JsonLines, std::move(records), store);
  }
  co_return text("404 Not Found", "unknown ingest path");
}

std::shared_ptr<const http::HttpService> obs_http_service(std::shared_ptr<ObsStore> store, http::HttpLimits limits,
                                                          std::optional<std::string> bearer_token,
                                                          ObsListenerOptions options) {
  {
    auto& reg = listener_stores();
    std::lock_guard lock(reg.mu);
    reg.stores.push_back(store);
  }
  auto svc = std::make_shared<http::HttpService>();
  svc->profile = &http::kObsProfile;
  svc->limits = limits;
  svc->bearer_token = std::move(bearer_token);
  svc->open_route = [](const http::HttpRequest& r) { return r.method == "OPTIONS" || r.path() == "/healthz"; };
  svc->handle = [store, options](http::HttpRequest r) { return handle_obs_request(std::move(r), store, options); };
  return svc;
}

void close_listener_stores() {
  std::vector<std::shared_ptr<ObsStore>> open;
  {
    auto& reg = listener_stores();
    std::lock_guard lock(reg.mu);
    for (auto& w : reg.stores)
      if (auto s = w.lock()) open.push_back(std::move(s));
    reg.stores.clear();
  }
  for (auto& s : open)
    if (auto st = close_obs_store(*s); !st.ok())
      ov::log::error("orvane_server", "observability store: pending log records not written at shutdown: {}",
                     st.message());
}

}  // namespace ov::server::obs
