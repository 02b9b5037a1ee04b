// The outbound client against a small loopback server: answers come back
// as sent, redirects are not followed, the answer's size and the time are
// bounded, and only checked addresses are connected to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "ov/outbound/client.hpp"

namespace ov::outbound {
namespace {

// Accepts connections on 127.0.0.1 and answers each request (read up to
// its declared body) with `answer(request text)`; an empty answer keeps
// the connection silent until the server stops.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string last_request() const {
    std::lock_guard g(mu_);
    return last_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      for (;;) {
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = 0;
          if (auto p = req.find("Content-Length: "); p != std::string::npos) cl = std::stoul(req.substr(p + 16));
          if (req.size() >= end + 4 + cl) break;
        }
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      {
        std::lock_guard g(mu_);
        last_ = req;
      }
      std::string out = answer_(req);
      if (out.empty()) {
        while (!stop_ && recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string last_;
};

std::string answer(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

CheckedTarget checked(const LoopbackServer& s, const std::string& path = "/") {
  auto t = check_url(s.url(path), {"127.0.0.1:" + std::to_string(s.port())}, peer_guard_messages());
  EXPECT_TRUE(t.ok()) << t.message();
  return std::move(t).value();
}

TEST(OutboundClient, SendsTheRequestAndReturnsTheAnswer) {
  LoopbackServer server([](const std::string&) { return answer("201 Created", "{\"ok\":1}", "X-Thing: Yes\r\n"); });
  OutboundRequest req;
  req.method = "POST";
  req.headers = {{"content-type", "application/json"}};
  req.body = "{\"q\":2}";
  auto r = send(checked(server, "/query?x=1"), req, {});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":1}");
  ASSERT_TRUE(r->header("x-thing"));
  EXPECT_EQ(*r->header("x-thing"), "Yes");
  const std::string seen = server.last_request();
  EXPECT_TRUE(seen.starts_with("POST /query?x=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("content-type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"q\":2}")) << seen;
}

TEST(OutboundClient, ReturnsARedirectWithoutFollowingIt) {
  LoopbackServer server([](const std::string&) { return answer("302 Found", "", "Location: http://127.0.0.1:1/\r\n"); });
  auto r = send(checked(server), {}, {});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 302);
}

TEST(OutboundClient, BoundsTheAnswerAndTheTime) {
  LoopbackServer big([](const std::string&) { return answer("200 OK", std::string(5000, 'x')); });
  OutboundLimits small;
  small.max_response_bytes = 1000;
  auto r = send(checked(big), {}, small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "response body exceeds 1000 bytes");

  LoopbackServer silent([](const std::string&) { return std::string(); });
  OutboundLimits quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto t = send(checked(silent), {}, quick);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.message().starts_with("outbound " + silent.url() + ": ")) << t.message();
}

TEST(OutboundClient, ConnectsOnlyToCheckedAddresses) {
  LoopbackServer server([](const std::string&) { return answer("200 OK", "hi"); });
  // Checked elsewhere: the literal's own address is not among them.
  CheckedTarget other = checked(server);
  other.addresses = {*parse_ip_literal("127.0.0.2")};
  auto r = send(other, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "connection to 127.0.0.1 refused: not an address the guard checked");

  // A URL whose host curl reads differently from the guard.
  CheckedTarget mismatch = checked(server);
  mismatch.target.host = mismatch.target.host_lower = "peer.example";
  auto m = send(mismatch, {}, {});
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.message().find("names another host than the one checked"), std::string::npos) << m.message();
}

TEST(OutboundClient, IgnoresProxiesOfTheEnvironment) {
  LoopbackServer server([](const std::string&) { return answer("200 OK", "direct"); });
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto r = send(checked(server), {}, {});
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->body, "direct");
}

}  // namespace
}  // namespace ov::outbound
