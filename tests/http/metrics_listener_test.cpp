// The metrics listener and the shared credentials rule of the HTTP
// listeners, observed from outside with curl and promtool.
#include <gtest/gtest.h>

#include <future>

#include "http/http_session.hpp"
#include "server/config/auth.hpp"
#include "support/server_process.hpp"
#include "transport/blackbox/blackbox_client.hpp"

using http_test::body_of;
using http_test::exchange;
using http_test::run_command;
using ov::testing::free_loopback_port;
using ov::testing::ServerProcess;
using transport_test::Conn;
using transport_test::loopback;
using transport_test::loopback_options;
using transport_test::request;

namespace {

std::string curl(const std::string& args) { return run_command("curl -s --max-time 20 " + args).output; }

auto graph_params(const char* name, bool with_type) {
  return [=](ov::codec::Writer& w) {
    w.write_map_header(with_type ? 2 : 1);
    w.write_str("graph_name");
    w.write_str(name);
    if (with_type) {
      w.write_str("graph_type");
      w.write_str("Team");
    }
  };
}

TEST(MetricsListener, AnswersCurlWithTheExpositionThatPromtoolAccepts) {
  uint16_t port = free_loopback_port(), metrics = free_loopback_port();
  auto o = loopback_options(port);
  o.args.insert(o.args.end(), {"--metrics-addr", std::to_string(metrics)});
  ServerProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  Conn c(port);
  ASSERT_FALSE(c.call(request(1, "g", "", "CreateGraph", graph_params("g", true))).error);
  ASSERT_FALSE(c.call(request(2, "g", "", "Ping")).error);

  std::string url = "http://127.0.0.1:" + std::to_string(metrics);
  std::string r = curl("-D- " + url + "/anything-else");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/plain; version=0.0.4; charset=utf-8\r\n")) << r;
  EXPECT_NE(r.find("orvane_graph_nodes{graph=\"g\"} 0\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\r\ncontent-length: " + std::to_string(body_of(r).size()) + "\r\n") != std::string::npos, true);
  auto check = run_command("curl -s --max-time 20 " + url + "/metrics | promtool check metrics");
  EXPECT_EQ(check.status, 0) << check.output;

  // The deleted graph's series leave the exposition.
  ASSERT_FALSE(c.call(request(3, "g", "", "DeleteGraph", graph_params("g", false))).error);
  std::string after = curl(url + "/metrics");
  EXPECT_EQ(after.find("graph=\"g\""), std::string::npos) << after;
  EXPECT_NE(after.find("orvane_requests_total"), std::string::npos) << after;
}

TEST(MetricsListener, SilentClientsAreAnsweredAfterFiveSeconds) {
  // One server without a token (a silent client gets the metrics), one
  // with (a silent client gets the 401); both wait at once.
  uint16_t open_port = free_loopback_port(), open_metrics = free_loopback_port();
  uint16_t auth_port = free_loopback_port(), auth_metrics = free_loopback_port();
  auto open = loopback_options(open_port);
  open.args.insert(open.args.end(), {"--metrics-addr", std::to_string(open_metrics)});
  auto with_token = loopback_options(auth_port, {{"ORVANE_HTTP_TOKEN", "t"}}, "secret");
  with_token.args.insert(with_token.args.end(), {"--metrics-addr", std::to_string(auth_metrics)});
  ServerProcess a(open), b(with_token);
  ASSERT_TRUE(a.wait_for_stdout("Metrics: serving")) << a.stdout_text();
  ASSERT_TRUE(b.wait_for_stdout("Metrics: serving")) << b.stdout_text();
  auto start = std::chrono::steady_clock::now();
  auto fa = std::async(std::launch::async, [&] { return exchange(open_metrics, ""); });
  auto fb = std::async(std::launch::async, [&] { return exchange(auth_metrics, ""); });
  std::string ra = fa.get(), rb = fb.get();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_TRUE(ra.starts_with("HTTP/1.1 200 OK\r\n")) << ra;
  EXPECT_TRUE(rb.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << rb;
}

TEST(MetricsListener, TakesTheBearerTokenWhenOneIsSet) {
  uint16_t port = free_loopback_port(), metrics = free_loopback_port();
  auto o = loopback_options(port, {{"ORVANE_HTTP_TOKEN", "t"}}, "secret");
  o.args.insert(o.args.end(), {"--metrics-addr", std::to_string(metrics)});
  ServerProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("Metrics: serving")) << p.stdout_text() << p.stderr_text();
  std::string url = "http://127.0.0.1:" + std::to_string(metrics) + "/metrics";
  std::string refused = curl("-D- " + url);
  EXPECT_EQ(refused,
            "HTTP/1.1 401 Unauthorized\r\ncontent-type: text/plain\r\ncontent-length: 31\r\nconnection: close\r\n"
            "www-authenticate: Bearer\r\n\r\nmissing or invalid bearer token");
  EXPECT_TRUE(curl("-D- -H 'Authorization: Bearer wrong' " + url).starts_with("HTTP/1.1 401 "));
  EXPECT_TRUE(curl("-D- -H 'Authorization: Bearer t' " + url).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(p.stdout_text().find("Bearer t"), std::string::npos);
}

TEST(HttpListeners, WithASecretAndNoTokenAnOpenListenerStaysUnbound) {
  uint16_t port = free_loopback_port(), obs = free_loopback_port();
  const std::string secret = "secret";
  auto o = loopback_options(port, {}, secret);
  o.args.insert(o.args.end(), {"--obs-addr", std::to_string(obs)});
  ServerProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  EXPECT_NE(p.stdout_text().find("observability ingest server error: ORVANE_HTTP_TOKEN is required when "
                                 "authentication is on (or --allow-insecure)"),
            std::string::npos)
      << p.stdout_text();
  EXPECT_FALSE(http_test::accepts(obs));
  Conn c(port);
  auto pong = c.call(request(5, "g", transport_test::hex(ov::server::hmac_sha256_raw(secret, "5")), "Ping"));
  EXPECT_FALSE(pong.error) << *pong.error;
  EXPECT_TRUE(pong.result);
}

}  // namespace
