// GCC 12 misreads the coroutine frame allocator of Boost.Asio as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "server/runtime/listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ov/util/log.hpp"
#include "server/config/settings.hpp"
#include "server/config/startup_settings.hpp"
#include "server/config/settings_table.hpp"
#include "server/http/metrics_responder.hpp"
#include "server/obs/obs_listener.hpp"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace ov::server {
namespace {
constexpr const char* kMain = "orvane_server";

asio::awaitable<void> http_connection_task(HttpConnectionHandler handler, StateHandle state, tcp::socket socket) {
  try {
    co_await handler(std::move(socket), std::move(state));
  } catch (const std::exception&) {
    // a failing connection stays inside its own task
  }
}

// One accept loop per HTTP listener; each connection in its own task, on a
// strand of its own of the server's executor (the acceptor's strand would
// run every connection of the listener one at a time).
asio::awaitable<void> http_listener_task(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor io,
                                         StateHandle state, HttpConnectionHandler handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor->is_open()) co_return;  // stopped at shutdown
      continue;
    }
    auto cex = socket.get_executor();
    asio::co_spawn(cex, http_connection_task(handler, state, std::move(socket)), asio::detached);
  }
}

struct HttpSpec {
  HttpSurface surface;
  const std::optional<std::string>* option;
  const char* default_addr;
  const char* banner;
  const char* name;
  bool gets_state;
  bool gated;  // open in its own protocol: takes the shared bearer rule
};

struct WireSpec {
  Wire wire;
  const char* env;
  const char* default_addr;
  const char* banner;
  const char* name;
  bool gets_state;
};

http::HttpLimits limits_of(const HttpSettings& s) {
  http::HttpLimits l;
  l.body_read_timeout = std::chrono::seconds(s.read_timeout_secs);
  l.max_body = s.max_body;
  return l;
}

HttpConnectionHandler metrics_handler(const HttpSettings& settings) {
  http::MetricsResponderOptions opt;
  opt.bearer_token = settings.token;
  return [opt](tcp::socket socket, StateHandle) { return http::serve_metrics_connection(std::move(socket), opt); };
}

// The observability listener over a store opened for it; none (logged) when
// the store cannot be opened.
HttpConnectionHandler obs_handler(const Args& args, const std::string& addr, const HttpSurfaceContext& ctx,
                                  const HttpSettings& settings, const StateHandle& state) {
  obs::ObsStoreOptions o;
  if (args.persist_dir) o.persist_dir = *args.persist_dir;
  o.flush_records = settings.obs_flush_records;
  o.durable_pending = state && state->read([](const ServerState& s) { return s.authoritative; });
  auto store = obs::open_obs_store(o);
  if (!store.ok()) {
    ov::log::error(kMain, "--obs-addr {}: failed to open ingest state: {}", addr, store.message());
    return {};
  }
  obs::ObsListenerOptions lo;
  lo.promql_timeout = std::chrono::milliseconds(settings.promql_timeout_ms);
  auto service = obs::obs_http_service(*store, ctx.limits, ctx.bearer_token, lo);
  return [service](tcp::socket socket, StateHandle) { return http::serve_http_connection(std::move(socket), service); };
}

HttpConnectionHandler http_handler_for(const ServerHooks& hooks, HttpSurface s, const HttpSurfaceContext& ctx,
                                       const HttpSettings& settings) {
  if (hooks.http_surface) {
    if (auto h = hooks.http_surface(s, ctx)) return h;
  }
  if (s == HttpSurface::Metrics) return metrics_handler(settings);
  return {};
}
}  // namespace

asio::awaitable<Status> start_listeners(const Args& args, const HttpStartup& http, StateHandle state,
                                        const ServerHooks& hooks, net::ListenerSet& listeners) {
  auto ex = co_await asio::this_coro::executor;
  const HttpSpec specs[] = {
      {HttpSurface::Metrics, &args.metrics_addr, "127.0.0.1:9101",
       "Metrics: serving Prometheus exposition on http://{}/metrics", "metrics", false, false},
      {HttpSurface::Sparql, &args.sparql_addr, "127.0.0.1:7878",
       "SPARQL: serving W3C SPARQL 1.1 Protocol on http://{}/sparql", "SPARQL", true, true},
      {HttpSurface::Federation, &args.federated_addr, "127.0.0.1:7900",
       "Federated search: serving super-cluster /federated on http://{}/federated", "federated search", true, true},
      {HttpSurface::Dataset, &args.dataset_addr, "127.0.0.1:7901",
       "Dataset handle: serving Arrow export + result writeback on http://{}/dataset", "dataset handle", true, true},
      {HttpSurface::GraphqlSse, &args.graphql_addr, "127.0.0.1:7879",
       "GraphQL: serving subscription SSE carrier on http://{}/graphql/subscribe", "GraphQL SSE", true, true},
      {HttpSurface::Obs, &args.obs_addr, "127.0.0.1:5080",
       "Observability: serving log ingestion (OTLP/ES/JSON-lines) on http://{}", "observability ingest", false, true},
  };
  const HttpAccess access = http_access_for(!args.auth_secret.empty(), http.insecure, http.settings.token);
  for (const auto& spec : specs) {
    auto addr = resolve_listener_addr(*spec.option, spec.default_addr);
    if (!addr) continue;
    HttpSurfaceContext ctx;
    ctx.limits = limits_of(http.settings);
    if (spec.gated) {
      if (access == HttpAccess::Refused) {
        ov::log::error(kMain, "{} server error: ORVANE_HTTP_TOKEN is required when authentication is on (or "
                              "--allow-insecure)", spec.name);
        continue;
      }
      if (access == HttpAccess::Bearer) ctx.bearer_token = http.settings.token;
    }
    HttpConnectionHandler handler;
    if (spec.surface == HttpSurface::Obs) {
      handler = obs_handler(args, *addr, ctx, http.settings, state);
      if (!handler) continue;
    } else {
      handler = http_handler_for(hooks, spec.surface, ctx, http.settings);
    }
    if (!handler) {
      ov::log::warn(kMain, "{} listener requested at {} but that HTTP surface is not available in this build; not bound",
                    spec.name, *addr);
      continue;
    }
    auto bound = co_await net::bind_listener(*addr);
    if (!bound.ok()) co_return Error(bound.message());
    auto acceptor = std::move(bound).value();
    listeners.add(acceptor);
    ov::log::info(kMain, fmt::runtime(spec.banner), *addr);
    if (spec.gated && access == HttpAccess::Open)
      ov::log::warn(kMain, "{} listener on {} runs without authentication (insecure opt-out); set ORVANE_HTTP_TOKEN "
                           "to require a bearer token", spec.name, *addr);
    asio::co_spawn(acceptor->get_executor(),
                   http_listener_task(acceptor, ex, spec.gets_state ? state : StateHandle{}, std::move(handler)),
                   asio::detached);
  }
  if (resolve_listener_addr(args.iceberg_addr, "127.0.0.1:8181"))
    ov::log::warn(kMain, "--iceberg-addr ignored: binary built without the `lake-rest` feature");

  const WireSpec wires[] = {
      {Wire::Pgwire, "ORVANE_PGWIRE_ADDR", "127.0.0.1:5433", "pgwire: serving Postgres wire protocol on {}", "pgwire",
       true},
      {Wire::Sqlite, "ORVANE_SQLITE_ADDR", "127.0.0.1:5461", "sqlite-wire: serving SQLite-dialect SQL (NDJSON) on {}",
       "sqlite-wire", true},
      {Wire::Mysql, "ORVANE_MYSQL_ADDR", "127.0.0.1:3306", "mysql-wire: serving MySQL/MariaDB wire protocol on {}",
       "mysql-wire", true},
      {Wire::Mssql, "ORVANE_MSSQL_ADDR", "127.0.0.1:1433", "mssql-wire: serving MSSQL TDS wire protocol on {}",
       "mssql-wire", true},
      {Wire::Amqp, "ORVANE_AMQP_ADDR", "127.0.0.1:5672", "amqp-wire: serving AMQP 0.9.1 wire protocol on {}",
       "amqp-wire", true},
      {Wire::Bolt, "ORVANE_BOLT_ADDR", "127.0.0.1:7687", "bolt-wire: serving Neo4j Bolt wire protocol on {}",
       "bolt-wire", true},
      {Wire::Redis, "ORVANE_REDIS_ADDR", "127.0.0.1:6379", "redis-wire: serving Redis RESP protocol on {}",
       "redis-wire", true},
      {Wire::Mqtt, "ORVANE_MQTT_ADDR", "127.0.0.1:1883", "mqtt-wire: serving MQTT 3.1.1 wire protocol on {}",
       "mqtt-wire", true},
      {Wire::Stomp, "ORVANE_STOMP_ADDR", "127.0.0.1:61613", "stomp-wire: serving STOMP 1.2 wire protocol on {}",
       "stomp-wire", true},
      {Wire::S3, "ORVANE_S3_ADDR", "127.0.0.1:9000", "s3-api: serving S3-compatible REST surface on {}", "s3-api",
       true},
      {Wire::KvCache, "ORVANE_KVCACHE_ADDR", "127.0.0.1:9130",
       "kvcache-server: serving shared KV-cache HTTP surface on {}", "kvcache-server", false},
  };
  for (const auto& spec : wires) {
    auto addr = resolve_listener_addr(setting_text(spec.env), spec.default_addr);
    if (!addr) continue;
    WireListenerTask task = hooks.wire_listener ? hooks.wire_listener(spec.wire) : WireListenerTask{};
    if (!task) {
      ov::log::warn(kMain, "{}: {} is set ({}) but this wire protocol is not available in this build; not bound",
                    spec.name, spec.env, *addr);
      continue;
    }
    ov::log::info(kMain, fmt::runtime(spec.banner), *addr);
    asio::co_spawn(ex, task(*addr, spec.gets_state ? state : StateHandle{}), asio::detached);
  }
  co_return Status{};
}

}  // namespace ov::server
