// The observability listener against the server binary: log ingestion and
// search, traces, the real Prometheus server remote-writing, promtool
// querying the PromQL API, and the bearer rule.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "http/http_session.hpp"
#include "support/server_process.hpp"
#include "transport/blackbox/blackbox_client.hpp"

using http_test::body_of;

using http_test::run_command;
using ov::testing::free_loopback_port;
using ov::testing::ServerProcess;
using transport_test::loopback;
using transport_test::loopback_options;

namespace {

std::string post(std::uint16_t port, const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
  return http_test::exchange(port, "POST " + target + " HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
                            "\r\n" + extra_headers + "\r\n" + body);
}
std::string get(std::uint16_t port, const std::string& target) {
  return http_test::exchange(port, "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n");
}

struct ObsServer {
  std::uint16_t port = free_loopback_port(), obs = free_loopback_port();
  std::unique_ptr<ServerProcess> proc;
  explicit ObsServer(std::map<std::string, std::string> env = {}, std::optional<std::string> secret = std::nullopt,
                     std::optional<std::string> persist_dir = std::nullopt) {
    auto o = loopback_options(port, std::move(env), secret);
    o.args.insert(o.args.end(), {"--obs-addr", loopback(obs)});
    if (persist_dir) o.args.insert(o.args.end(), {"--persist-dir", *persist_dir});
    proc = std::make_unique<ServerProcess>(o);
  }
  bool ready() { return proc->wait_for_stdout("Observability: serving"); }
};

TEST(ObsListener, LogsTracesAndSearch) {
  ObsServer s;
  ASSERT_TRUE(s.ready()) << s.proc->stdout_text() << s.proc->stderr_text();
  // A client that says nothing gets the malformed answer after the head
  // time-out; the listener serves others meanwhile.
  auto silent = std::async(std::launch::async, [&] { return http_test::exchange(s.obs, ""); });

  EXPECT_EQ(body_of(post(s.obs, "/?stream=web", "{\"msg\":\"disk full on /var\",\"level\":\"error\"}\n{\"msg\":\"b\"}\n")),
            R"({"successful":2,"failed":0,"segments":0})");
  std::string doc = post(s.obs, "/logs/_doc/7", R"({"message":"m","host":"a"})");
  EXPECT_TRUE(doc.starts_with("HTTP/1.1 201 Created\r\ncontent-type: application/json\r\n")) << doc;
  EXPECT_EQ(body_of(doc), R"({"result":"created","_shards":{"total":1,"successful":1,"failed":0}})");
  EXPECT_EQ(body_of(post(s.obs, "/_bulk", "{\"index\":{\"_index\":\"web\"}}\n{\"msg\":\"c\"}\n")),
            R"({"errors":false,"items":[{"index":{"result":"created","status":201}}],"took":0})");
  EXPECT_TRUE(body_of(post(s.obs, "/logs/_doc", "{")).starts_with("parse _doc JSON: "));

  const struct {
    std::string method, target, status, body;
  } routes[] = {
      {"OPTIONS", "/nothing", "204 No Content", ""},
      {"GET", "/healthz?x=1", "200 OK", "ok"},
      {"POST", "/healthz", "200 OK", "ok"},
      {"HEAD", "/", "405 Method Not Allowed", "POST only"},
      {"get", "/", "405 Method Not Allowed", "POST only"},
      {"GET", "/v1/logs", "405 Method Not Allowed", "POST only"},
      {"GET", "/api/v1/write", "405 Method Not Allowed", "POST only"},
      {"POST", "/nothing", "404 Not Found", "unknown ingest path"},
      {"POST", "/api/logs/_doc", "404 Not Found", "unknown ingest path"},
      {"GET", "/api/traces/", "404 Not Found", "missing trace id"},
      {"GET", "/api/traces/0af7", "404 Not Found", "unknown trace"},
      {"GET", "/api/dependencies", "200 OK", R"({"data":[],"total":0})"},
      {"POST", "/_search", "400 Bad Request",
       "search requires a stream (path /api/<org>/<stream>/_search or body `stream`)"},
      {"POST", "/api/v1/write", "400 Bad Request", ""},
      {"GET", "/api/v1/query_range?query=up&start=0&end=11000&step=1", "400 Bad Request",
       R"j({"error":"exceeded maximum resolution of 11,000 points per timeseries. Try decreasing the query resolution )j"
       R"j((?step=XX)","errorType":"bad_data","status":"error"})j"},
      {"GET", "/api/v1/query_range?query=up&start=0&end=10999&step=1", "200 OK",
       R"({"data":{"result":[],"resultType":"matrix"},"status":"success"})"},
      {"GET", "/api/v1/query?query=up&time=abc", "400 Bad Request",
       R"j({"error":"cannot parse time 'abc' (expected unix seconds)","errorType":"bad_data","status":"error"})j"},
      {"POST", "/api/v1/query", "400 Bad Request",
       R"({"error":"missing 'query' parameter","errorType":"bad_data","status":"error"})"},
      {"GET", "/api/v1/labels", "200 OK", R"({"data":["__name__"],"status":"success"})"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    std::string body = r.target == "/api/v1/write" ? "neither" : "";
    std::string out = http_test::exchange(s.obs, r.method + " " + r.target + " HTTP/1.1\r\ncontent-length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + r.status + "\r\n")) << out;
    if (r.target != "/api/v1/write") EXPECT_EQ(body_of(out), r.body);
  }

  std::string hits = body_of(post(s.obs, "/api/acme/web/_search", R"({"query":"'Disk' FULL"})"));
  EXPECT_NE(hits.find(R"("message":"disk full on /var","severity":"error","stream":"web")"), std::string::npos) << hits;
  EXPECT_NE(hits.find(R"("total":{"relation":"eq","value":1})"), std::string::npos) << hits;
  std::string sql = body_of(post(s.obs, "/_search", R"({"sql":"SELECT stream, count(*) AS n FROM logs GROUP BY stream ORDER BY stream"})"));
  EXPECT_EQ(sql, R"({"columns":["stream","n"],"hits":[{"n":1,"stream":"logs"},{"n":3,"stream":"web"}],"took":0,"total":2})");

  std::string spans =
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"web"}}]},)"
      R"("scopeSpans":[{"spans":[{"traceId":"t1","spanId":"a","name":"GET /","startTimeUnixNano":"10","endTimeUnixNano":"50"}]}]},)"
      R"({"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"db"}}]},)"
      R"("scopeSpans":[{"spans":[{"traceId":"t1","spanId":"b","parentSpanId":"a","name":"q","startTimeUnixNano":"20","endTimeUnixNano":"30"}]}]}]})";
  EXPECT_EQ(body_of(post(s.obs, "/v1/traces", spans)), R"({"partialSuccess":{},"accepted":2})");
  EXPECT_TRUE(body_of(post(s.obs, "/v1/traces", "{")).starts_with("parse OTLP trace JSON: "));
  EXPECT_EQ(body_of(get(s.obs, "/api/services/dependencies")), R"({"data":[{"callCount":1,"child":"db","parent":"web"}],"total":1})");
  EXPECT_NE(body_of(get(s.obs, "/api/traces?service=db")).find(R"("spanCount":2)"), std::string::npos);
  EXPECT_NE(body_of(get(s.obs, "/api/traces/t1")).find(R"("traceID":"t1")"), std::string::npos);

  std::string quiet = silent.get();
  EXPECT_EQ(quiet, "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\ncontent-length: 22\r\nconnection: "
                   "close\r\n\r\nmalformed HTTP request");
  EXPECT_EQ(body_of(get(s.obs, "/healthz")), "ok");
}

TEST(ObsListener, PrometheusRemoteWritesAndPromtoolQueries) {
  ObsServer s;
  ASSERT_TRUE(s.ready()) << s.proc->stdout_text() << s.proc->stderr_text();
  ov::testing::ScratchDir dir("prometheus");
  std::uint16_t prom_port = free_loopback_port();
  const std::string obs_url = "http://127.0.0.1:" + std::to_string(s.obs);
  std::ofstream(dir.path / "prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                                "scrape_configs:\n  - job_name: prom\n    static_configs:\n"
                                                "      - targets: ['127.0.0.1:" + std::to_string(prom_port) + "']\n"
                                                "remote_write:\n  - url: " + obs_url + "/api/v1/write\n"
                                                "    queue_config:\n      batch_send_deadline: 1s\n";
  ov::testing::ServerOptions po;
  po.binary = "/usr/bin/prometheus";
  po.args = {"--config.file=" + (dir.path / "prometheus.yml").string(),
             "--storage.tsdb.path=" + (dir.path / "data").string(),
             "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)};
  ServerProcess prom(po);

  // Wait for the first remote write to land: the query answers once it has.
  std::string up;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    up = body_of(get(s.obs, "/api/v1/query?query=up"));
    if (up.find("\"__name__\":\"up\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(up.find(R"("instance":"127.0.0.1:)" + std::to_string(prom_port) + R"(","job":"prom")"), std::string::npos)
      << up << prom.stderr_text();

  // Prometheus scrapes itself with a one-second time-out, so on a busy
  // machine its latest `up` may be a failed scrape's 0; ask until a
  // successful one is the latest.
  const std::string up_one = "up{instance=\"127.0.0.1:" + std::to_string(prom_port) + "\", job=\"prom\"} => 1";
  http_test::CommandResult instant;
  while (std::chrono::steady_clock::now() < give_up) {
    instant = run_command("promtool query instant " + obs_url + " up");
    if (instant.status != 0 || instant.output.find(up_one) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(instant.status, 0) << instant.output;
  EXPECT_NE(instant.output.find(up_one), std::string::npos) << instant.output;
  // The range ends past the current second: the first sample may be younger than a whole second.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto range = run_command("promtool query range --start=" + std::to_string(now - 30) + " --end=" + std::to_string(now + 2) +
                           " --step=1s " + obs_url + " up");
  EXPECT_EQ(range.status, 0) << range.output;
  EXPECT_NE(range.output.find("up{instance=\"127.0.0.1:" + std::to_string(prom_port) + "\", job=\"prom\"} =>"),
            std::string::npos)
      << range.output;
  EXPECT_NE(range.output.find("1 @["), std::string::npos) << range.output;

  std::string exemplars = get(s.obs, "/api/v1/query_exemplars?query=up");
  EXPECT_TRUE(exemplars.starts_with("HTTP/1.1 404 Not Found\r\n")) << exemplars;
  EXPECT_EQ(body_of(exemplars), R"({"error":"unknown PromQL endpoint","errorType":"not_found","status":"error"})");
  std::string step0 = get(s.obs, "/api/v1/query_range?query=up&start=1&end=2&step=0");
  EXPECT_TRUE(step0.starts_with("HTTP/1.1 400 Bad Request\r\n")) << step0;
  EXPECT_EQ(body_of(step0), R"({"error":"invalid start/end/step","errorType":"bad_data","status":"error"})");
  EXPECT_NE(body_of(get(s.obs, "/api/v1/label/job/values")).find(R"("prom")"), std::string::npos);
}

TEST(ObsListener, OpenTelemetryExportersSendLogsAndTraces) {
  ObsServer s;
  ASSERT_TRUE(s.ready()) << s.proc->stdout_text() << s.proc->stderr_text();
  auto sent = run_command(std::string("node ") + OV_TEST_CLIENTS_DIR + "/otel_send.mjs http://127.0.0.1:" +
                          std::to_string(s.obs));
  ASSERT_EQ(sent.status, 0) << sent.output;
  const std::string trace_id = sent.output;
  ASSERT_EQ(trace_id.size(), 32u) << trace_id;

  // The records land in the stream the resource's service.name names.
  std::string hits = body_of(post(s.obs, "/checkout/_search", R"({"severity":"error"})"));
  EXPECT_NE(hits.find(R"("message":"payment declined")"), std::string::npos) << hits;
  EXPECT_NE(hits.find(R"("order.id":"42")"), std::string::npos) << hits;
  EXPECT_NE(hits.find(R"("total":{"relation":"eq","value":1})"), std::string::npos) << hits;

  std::string tree = body_of(get(s.obs, "/api/traces/" + trace_id));
  EXPECT_TRUE(tree.starts_with(R"({"data":[{"duration":)")) << tree;
  EXPECT_NE(tree.find(R"("services":["checkout"],"spanCount":2,"spans":[{"children":[{"children":[],)"),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find(R"("operationName":"charge card")"), std::string::npos) << tree;
  EXPECT_NE(tree.find(R"("tags":{"card.type":"visa"})"), std::string::npos) << tree;
}

TEST(ObsListener, PendingLogsAreCutIntoSegmentsAtShutdown) {
  ov::testing::ScratchDir dir("obs-persist");
  {
    ObsServer s({}, std::nullopt, dir.path.string());
    ASSERT_TRUE(s.ready()) << s.proc->stdout_text() << s.proc->stderr_text();
    EXPECT_EQ(body_of(post(s.obs, "/?stream=web", "{\"msg\":\"kept over the restart\"}\n")),
              R"({"successful":1,"failed":0,"segments":0})");
    EXPECT_EQ(s.proc->interrupt_and_wait(std::chrono::seconds(60)), 0) << s.proc->stdout_text();
  }
  ObsServer again({}, std::nullopt, dir.path.string());
  ASSERT_TRUE(again.ready()) << again.proc->stdout_text() << again.proc->stderr_text();
  std::string hits = body_of(post(again.obs, "/web/_search", R"({"query":"restart"})"));
  EXPECT_NE(hits.find(R"("message":"kept over the restart")"), std::string::npos) << hits;
}

TEST(ObsListener, TakesTheBearerTokenWithASecret) {
  ObsServer s({{"ORVANE_HTTP_TOKEN", "t"}}, "secret");
  ASSERT_TRUE(s.ready()) << s.proc->stdout_text() << s.proc->stderr_text();
  std::string refused = post(s.obs, "/logs", "{}");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  EXPECT_NE(refused.find("www-authenticate: Bearer\r\n"), std::string::npos);
  EXPECT_EQ(body_of(refused), "missing or invalid bearer token");
  EXPECT_TRUE(post(s.obs, "/logs", "{}", "authorization: Bearer t\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(get(s.obs, "/healthz").starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
