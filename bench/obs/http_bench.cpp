// The observability listener against the server binary, beside the tools a
// user would otherwise run, in the same run: one-request connections per
// second on /healthz (hey -disable-keepalive) beside nginx serving a static
// file of the same size; remote-write samples per second and PromQL range
// query latency beside the Prometheus server on the same data.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http_session.hpp"
#include "remote_write_body.hpp"
#include "support/server_process.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ov::testing::free_loopback_port;
using ov::testing::ServerProcess;

std::unique_ptr<ServerProcess> start_orvane(std::uint16_t tcp, std::uint16_t obs) {
  ov::testing::ServerOptions o;
  o.env["ORVANE_ALLOW_INSECURE"] = "1";
  o.args = {"--tcp-addr", "127.0.0.1:" + std::to_string(tcp), "--obs-addr", "127.0.0.1:" + std::to_string(obs)};
  auto p = std::make_unique<ServerProcess>(o);
  p->wait_for_stdout("Observability: serving");
  return p;
}

bool wait_accepts(std::uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    if (http_test::accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double hey_requests_per_s(const std::string& url) {
  auto r = http_test::run_command("hey -disable-keepalive -n 20000 -c 32 " + url);
  auto at = r.output.find("Requests/sec:");
  return at == std::string::npos ? -1 : std::atof(r.output.c_str() + at + 13);
}

void BM_HealthzConnections(benchmark::State& state) {
  ov::testing::ScratchDir dir("nginx");
  std::uint16_t tcp = free_loopback_port(), obs = free_loopback_port(), nginx_port = free_loopback_port();
  auto orvane = start_orvane(tcp, obs);
  fs::create_directories(dir.path / "www");
  fs::create_directories(dir.path / "logs");
  std::ofstream(dir.path / "www" / "healthz") << "ok";
  std::ofstream(dir.path / "nginx.conf")
      << "daemon off;\nworker_processes auto;\npid " << (dir.path / "nginx.pid").string() << ";\nerror_log "
      << (dir.path / "logs" / "error.log").string() << ";\nevents { worker_connections 4096; }\n"
      << "http { access_log off; default_type text/plain; client_body_temp_path " << (dir.path / "tmp").string()
      << "; server { listen 127.0.0.1:" << nginx_port << "; root " << (dir.path / "www").string() << "; } }\n";
  ov::testing::ServerOptions no;
  no.binary = "/usr/sbin/nginx";
  no.args = {"-p", dir.path.string(), "-c", (dir.path / "nginx.conf").string()};
  ServerProcess nginx(no);
  if (!wait_accepts(nginx_port)) state.SkipWithError("nginx did not start");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = hey_requests_per_s("http://127.0.0.1:" + std::to_string(obs) + "/healthz");
    theirs = hey_requests_per_s("http://127.0.0.1:" + std::to_string(nginx_port) + "/healthz");
  }
  state.counters["orvane_conn_per_s"] = ours;
  state.counters["nginx_conn_per_s"] = theirs;
}
BENCHMARK(BM_HealthzConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

std::string post_raw(std::uint16_t port, const std::string& path, const std::string& body) {
  return http_test::exchange(port, "POST " + path + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-protobuf\r\n"
                                   "content-encoding: snappy\r\nx-prometheus-remote-write-version: 0.1.0\r\n"
                                   "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// 1,000 series x 120 samples (30 minutes at 15 s) per target in 10 bodies
// from 4 clients; then 20 range queries of sum(rate(...[5m])) at 15 s steps.
void BM_RemoteWriteAndRangeQuery(benchmark::State& state) {
  constexpr int kSeries = 1000, kSamplesPerBody = 12, kBodies = 10, kClients = 4;
  const std::int64_t start_ms =
      (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
       1000 - 3600) * 1000;
  std::vector<std::string> bodies;
  for (int b = 0; b < kBodies; ++b)
    bodies.push_back(obs_bench::remote_write_body(kSeries, kSamplesPerBody, start_ms + std::int64_t(b) * kSamplesPerBody * 15'000));

  ov::testing::ScratchDir dir("prom-bench");
  std::uint16_t tcp = free_loopback_port(), obs = free_loopback_port(), prom_port = free_loopback_port();
  auto orvane = start_orvane(tcp, obs);
  std::ofstream(dir.path / "prometheus.yml") << "global:\n  scrape_interval: 1h\n";
  ov::testing::ServerOptions po;
  po.binary = "/usr/bin/prometheus";
  po.args = {"--config.file=" + (dir.path / "prometheus.yml").string(), "--storage.tsdb.path=" + (dir.path / "data").string(),
             "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--web.enable-remote-write-receiver"};
  ServerProcess prom(po);
  if (!wait_accepts(prom_port)) state.SkipWithError("prometheus did not start");

  auto write_all = [&](std::uint16_t port) {
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        // Bodies in time order per series: client c sends bodies c, c+4, ... after the earlier ones landed.
        for (int b = c; b < kBodies; b += kClients) (void)post_raw(port, "/api/v1/write", bodies[b]);
      });
    for (auto& t : clients) t.join();
    return double(kSeries) * kSamplesPerBody * kBodies / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto range_ms = [&](std::uint16_t port) {
    std::vector<double> ms;
    std::string target = "/api/v1/query_range?query=sum(rate(bench_metric%5B5m%5D))&start=" +
                         std::to_string(start_ms / 1000) + "&end=" +
                         std::to_string(start_ms / 1000 + kBodies * kSamplesPerBody * 15) + "&step=15";
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      auto r = http_test::exchange(port, "GET " + target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.find("\"status\":\"success\"") == std::string::npos) return -1.0;
    }
    return median_ms(ms);
  };
  for (auto _ : state) {
    state.counters["orvane_samples_per_s"] = write_all(obs);
    state.counters["prometheus_samples_per_s"] = write_all(prom_port);
    state.counters["orvane_range_ms_p50"] = range_ms(obs);
    state.counters["prometheus_range_ms_p50"] = range_ms(prom_port);
  }
}
BENCHMARK(BM_RemoteWriteAndRangeQuery)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
