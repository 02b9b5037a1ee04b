// Start-up, life and shutdown of the server process, observed from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/server_process.hpp"

using ov::testing::free_loopback_port;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;

TEST(Startup, RefusesWithoutAuthPolicy) {
  // Values of ORVANE_ALLOW_INSECURE that must not count as an opt-out.
  for (const char* v : {"", "yes", " 1", "0", "on"}) {
    ServerOptions o;
    if (*v) o.env["ORVANE_ALLOW_INSECURE"] = v;
    ServerProcess p(o);
    EXPECT_EQ(p.wait_exit(), 2) << "value '" << v << "'";
    EXPECT_EQ(p.stderr_text(),
              "error: no auth secret configured — refusing to start.\n"
              "Set GRAPH_SERVICE_AUTH_SECRET (or pass --auth-secret) to enable HMAC-SHA256 authentication.\n"
              "To intentionally run unauthenticated (development only), pass --allow-insecure or set "
              "ORVANE_ALLOW_INSECURE=1.\n");
    EXPECT_EQ(p.stdout_text().find("Starting orvane-server"), std::string::npos) << "no banner before refusal";
  }
}

TEST(Startup, OptOutRunsAndStopsOnInterrupt) {
  ScratchDir dir("startup");
  ServerOptions o;
  o.env["ORVANE_ALLOW_INSECURE"] = "TRUE";
  std::string tcp = "127.0.0.1:" + std::to_string(ov::testing::free_loopback_port());
  o.args = {"--persist-dir", dir.path.string(), "--tcp-addr", tcp};
  ServerProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("Acquired single-writer lock on persist dir")) << p.stdout_text() << p.stderr_text();
  std::string out = p.stdout_text();
  EXPECT_NE(out.find("  Auth: disabled"), std::string::npos);
  EXPECT_NE(out.find("SECURITY: running WITHOUT authentication"), std::string::npos);
  EXPECT_NE(out.find(" and TCP " + tcp + " is trusted"), std::string::npos);
  EXPECT_TRUE(p.wait_for_stdout("Listening on TCP: " + tcp)) << p.stdout_text();
  // The lock file names the holder.
  std::ifstream lock(dir.path / "engine.lock");
  std::string pid;
  lock >> pid;
  EXPECT_EQ(pid, std::to_string(p.pid()));

  EXPECT_EQ(p.interrupt_and_wait(), 0);
  EXPECT_NE(p.stdout_text().find("Shutdown complete"), std::string::npos);
}

TEST(Startup, SecondServerOnSameDirectoryIsRefused) {
  ScratchDir dir("lock");
  ServerOptions o;
  o.args = {"--persist-dir", dir.path.string(), "--auth-secret", " "};
  o.env["GRAPH_SERVICE_AUTH_SECRET"] = "env-secret-never-shown";
  ServerOptions o1 = o;
  o1.args.push_back("--tcp-addr");
  o1.args.push_back("127.0.0.1:" + std::to_string(ov::testing::free_loopback_port()));
  ServerProcess first(o1);
  ASSERT_TRUE(first.wait_for_stdout("Acquired single-writer lock"));
  EXPECT_NE(first.stdout_text().find("  Auth: enabled"), std::string::npos);
  EXPECT_EQ(first.stdout_text().find("SECURITY:"), std::string::npos);
  EXPECT_EQ(first.stdout_text().find("env-secret-never-shown"), std::string::npos);

  ServerProcess second(o);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("error: persist dir " + dir.path.string() +
                                      " is already locked by another orvane engine"),
            std::string::npos)
      << second.stderr_text();
  // The refused attempt does not overwrite the holder's pid, and the first runs on.
  std::ifstream lock(dir.path / "engine.lock");
  std::string pid;
  lock >> pid;
  EXPECT_EQ(pid, std::to_string(first.pid()));
  EXPECT_FALSE(first.wait_exit(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(first.interrupt_and_wait(), 0);
}

TEST(Startup, CommandLineErrorsAndHelp) {
  {
    ServerOptions o;
    o.args = {"--help"};
    ServerProcess p(o);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.stdout_text().find("--checkpoint-interval"), std::string::npos);
  }
  for (std::vector<std::string> bad : {std::vector<std::string>{"--no-such-option"},
                                       std::vector<std::string>{"--checkpoint-interval", "abc"}}) {
    ServerOptions o;
    o.args = bad;
    o.args.push_back("--allow-insecure");
    ServerProcess p(o);
    EXPECT_EQ(p.wait_exit(), 2) << bad[0];
    EXPECT_FALSE(p.stderr_text().empty());
  }
}


namespace {
std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Per-process files the server puts in the temporary directory (its
// time-series file without a persistence directory) go to a scratch
// directory that is removed when the tests end.
const std::string& scratch_tmp() {
  static ScratchDir dir("tmp");
  static const std::string path = dir.path.string();
  return path;
}

ServerOptions insecure(std::vector<std::string> args) {
  ServerOptions o;
  o.env["TMPDIR"] = scratch_tmp();
  o.env["ORVANE_ALLOW_INSECURE"] = "1";
  o.args = std::move(args);
  return o;
}

// Connects to 127.0.0.1:port; -1 when refused.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string http_get(uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

size_t pos_of(const std::string& text, const std::string& needle) {
  size_t p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << "missing: " << needle << "\n" << text;
  return p;
}
}  // namespace

TEST(Lifecycle, IdleShutdownWithoutClients) {
  uint16_t port = free_loopback_port();
  ServerProcess p(insecure({"--tcp-addr", loopback(port), "--idle-shutdown-secs", "2"}));
  EXPECT_EQ(p.wait_exit(), 0) << p.stdout_text() << p.stderr_text();
  std::string out = p.stdout_text();
  size_t armed = pos_of(out, "Idle shutdown ARMED: will self-terminate after 2s with zero active connections");
  size_t af = pos_of(out, "AF_UNIX unavailable on this platform; default transport is TCP loopback: " + loopback(port));
  size_t listening = pos_of(out, "Listening on TCP: " + loopback(port));
  size_t idle = pos_of(out, "Idle shutdown: no connections for 2s — triggering graceful shutdown");
  size_t stop = pos_of(out, "TCP accept loop: shutdown signal received, stopping accept");
  size_t flush = pos_of(out, "Accept loop stopped — flushing durable state and checkpointing");
  size_t done = pos_of(out, "Shutdown complete");
  EXPECT_TRUE(armed < af && af < listening && listening < idle && idle < stop && stop < flush && flush < done);
}

TEST(Lifecycle, InterruptGivesOrderlyShutdownAndConnectionsAreCounted) {
  uint16_t port = free_loopback_port();
  ServerProcess p(insecure({"--tcp-addr", loopback(port)}));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  EXPECT_NE(p.stdout_text().find("Idle shutdown disabled (persistent mode): engine stays up while idle"),
            std::string::npos);
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(p.wait_for_stdout("TCP connection from 127.0.0.1:"));
  ::close(fd);
  EXPECT_EQ(p.interrupt_and_wait(), 0);
  std::string out = p.stdout_text();
  size_t ctrl = pos_of(out, "Received Ctrl-C — graceful shutdown");
  size_t stop = pos_of(out, "TCP accept loop: shutdown signal received, stopping accept");
  size_t done = pos_of(out, "Shutdown complete");
  EXPECT_TRUE(ctrl < stop && stop < done);
  // The port is free again once the process ended.
  EXPECT_LT(connect_loopback(port), 0);
}

TEST(Lifecycle, NativeBindFailureEndsWithStatusOne) {
  uint16_t port = free_loopback_port();
  ServerProcess holder(insecure({"--tcp-addr", loopback(port)}));
  ASSERT_TRUE(holder.wait_for_stdout("Listening on TCP"));
  for (std::string addr : {loopback(port), std::string("127.0.0.1:99999"), std::string("no-port")}) {
    ServerProcess p(insecure({"--tcp-addr", addr}));
    EXPECT_EQ(p.wait_exit(), 1) << addr;
    EXPECT_EQ(p.stderr_text().rfind("Error: ", 0), 0u) << addr << ": " << p.stderr_text();
    EXPECT_EQ(p.stdout_text().find("Listening on TCP"), std::string::npos);
  }
  // A fall-back address with a leading blank is used unchanged and fails.
  ServerOptions o = insecure({});
  o.env["GRAPH_SERVICE_TCP_FALLBACK_ADDR"] = " " + loopback(free_loopback_port());
  ServerProcess p(o);
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(holder.interrupt_and_wait(), 0);
}

TEST(Lifecycle, MetricsListenerAndUnavailableSurfaces) {
  uint16_t port = free_loopback_port(), metrics = free_loopback_port(), redis = free_loopback_port();
  ServerOptions o = insecure({"--tcp-addr", loopback(port), "--metrics-addr", std::to_string(metrics),
                              "--iceberg-addr", "1", "--sparql-addr", "off"});
  o.env["ORVANE_REDIS_ADDR"] = " " + std::to_string(redis) + " ";
  ServerProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP")) << p.stdout_text() << p.stderr_text();
  std::string out = p.stdout_text();
  EXPECT_NE(out.find("Metrics: serving Prometheus exposition on http://" + loopback(metrics) + "/metrics"),
            std::string::npos);
  EXPECT_NE(out.find("--iceberg-addr ignored: binary built without the `lake-rest` feature"), std::string::npos);
  EXPECT_EQ(out.find("SPARQL"), std::string::npos);
  // A wire whose protocol is not built in says so and binds nothing.
  EXPECT_NE(out.find("redis-wire: ORVANE_REDIS_ADDR is set (" + loopback(redis) + ")"), std::string::npos);
  EXPECT_EQ(out.find("redis-wire: serving"), std::string::npos);
  EXPECT_LT(connect_loopback(redis), 0);
  std::string resp = http_get(metrics);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\ncontent-type: text/plain; version=0.0.4; charset=utf-8\r\n", 0), 0u) << resp;
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

TEST(Lifecycle, HttpBindFailureStopsStartup) {
  uint16_t port = free_loopback_port(), metrics = free_loopback_port();
  ServerProcess holder(insecure({"--tcp-addr", loopback(port), "--metrics-addr", loopback(metrics)}));
  ASSERT_TRUE(holder.wait_for_stdout("Listening on TCP"));
  ServerProcess p(insecure({"--tcp-addr", loopback(free_loopback_port()), "--metrics-addr", loopback(metrics)}));
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.stderr_text().rfind("Error: ", 0), 0u) << p.stderr_text();
  EXPECT_EQ(p.stdout_text().find("Listening on TCP"), std::string::npos);
  EXPECT_EQ(holder.interrupt_and_wait(), 0);
}

TEST(Lifecycle, PersistDirStoresAndBackendNotice) {
  ov::testing::ScratchDir dir("stores");
  uint16_t port = free_loopback_port();
  ServerProcess p(insecure({"--tcp-addr", loopback(port), "--persist-dir", dir.path.string()}));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP")) << p.stdout_text() << p.stderr_text();
  std::string out = p.stdout_text();
  size_t auth = pos_of(out, "kvs AUTHORITATIVE mode ON");
  size_t tier = pos_of(out, "Persistence: kvs write-through tier (fsync Interval(100ms), queue ");
  EXPECT_LT(auth, tier);
  pos_of(out, "Time-series store (tsdb): " + (dir.path / "series.kvs").string());
  pos_of(out, "Blob substrate: content-addressed CAS at " + dir.path.string() + "/blob.kvs");
  pos_of(out, "Key→Value store (kv): durable kv.kvs");
  pos_of(out, "RDF lossless quad store (rdf-kvs): " + (dir.path / "rdf_quads.kvs").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path / "rdf_quads.kvs"));
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

TEST(Lifecycle, RdfQuadStoreOnlyWithAPersistDirAndFatalWhenItCannotOpen) {
  ServerProcess memory_only(insecure({"--tcp-addr", loopback(free_loopback_port())}));
  ASSERT_TRUE(memory_only.wait_for_stdout("Listening on TCP")) << memory_only.stdout_text();
  EXPECT_EQ((memory_only.stdout_text() + memory_only.stderr_text()).find("quad store"), std::string::npos);
  EXPECT_EQ(memory_only.interrupt_and_wait(), 0);

  ov::testing::ScratchDir dir("rdf");
  std::filesystem::create_directory(dir.path / "rdf_quads.kvs");
  ServerProcess p(insecure({"--tcp-addr", loopback(free_loopback_port()), "--persist-dir", dir.path.string()}));
  EXPECT_EQ(p.wait_exit(), 1);
  std::string all = p.stdout_text() + p.stderr_text();
  EXPECT_NE(all.find("failed to open RDF quad store at " + (dir.path / "rdf_quads.kvs").string() + ": "),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Listening on TCP"), std::string::npos);
}
