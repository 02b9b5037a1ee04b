// Talking to a running orvane_server over the native protocol on loopback:
// server options, request bodies by method name, and a blocking connection
// that frames requests and reads whole replies.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "ov/method/method.hpp"
#include "ov/util/hex.hpp"
#include "server/transport/frame.hpp"
#include "support/server_process.hpp"
#include "transport/reply_codec.hpp"

namespace transport_test {

using Bytes = std::vector<std::uint8_t>;

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Where the servers a test starts keep their temporary files; removed when
// the test process ends.
inline const std::string& scratch_tmp() {
  static ov::testing::ScratchDir dir("blackbox-tmp");
  static const std::string path = dir.path.string();
  return path;
}

// A server listening on loopback `port` with `env` on top; without an
// `auth_secret` it runs in insecure mode.
inline ov::testing::ServerOptions loopback_options(std::uint16_t port, std::map<std::string, std::string> env = {},
                                                   const std::optional<std::string>& auth_secret = std::nullopt) {
  ov::testing::ServerOptions o;
  o.env = std::move(env);
  o.env["TMPDIR"] = scratch_tmp();
  o.args = {"--tcp-addr", loopback(port)};
  if (auth_secret) {
    o.args.push_back("--auth-secret");
    o.args.push_back(*auth_secret);
  } else {
    o.env["ORVANE_ALLOW_INSECURE"] = "1";
  }
  return o;
}

inline std::string hex(std::string_view s) { return ov::util::to_hex(s); }
inline std::string hex(const Bytes& b) { return hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// A request body {id, graph, auth_token, method[, params]} naming the method.
inline Bytes request(std::uint64_t id, const std::string& graph, const std::string& token, const std::string& method,
                     const std::function<void(ov::codec::Writer&)>& params = nullptr) {
  ov::codec::Writer w;
  w.write_map_header(params ? 5 : 4);
  w.write_str("id");
  w.write_uint(id);
  w.write_str("graph");
  w.write_str(graph);
  w.write_str("auth_token");
  w.write_str(token);
  w.write_str("method");
  w.write_str(method);
  if (params) {
    w.write_str("params");
    params(w);
  }
  return w.take();
}

// The same request from a declared method value, as a peer writes it.
inline Bytes request(std::uint64_t id, const std::string& graph, const std::string& token, ov::method::Method m) {
  ov::server::transport::Request r;
  r.id = id;
  r.graph = graph;
  r.auth_token = token;
  r.method = std::move(m);
  return *ov::server::transport::encode_request(r);
}

// One blocking connection; a reply that does not arrive whole reads as eof.
class Conn {
 public:
  explicit Conn(std::uint16_t port, int recv_timeout_s = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{recv_timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  // The bytes as they are; failing to send them all fails the test.
  void send_raw(const Bytes& b) { ASSERT_EQ(send_once(b), ssize_t(b.size())); }
  void send_body(const Bytes& body) { send_raw(frame(body)); }
  // True when reply bytes have arrived and are not read yet (no waiting).
  bool reply_waiting() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  Reply read() {
    Reply r;
    Bytes head(4);
    if (!read_exact(head)) {
      r.eof = true;
      return r;
    }
    Bytes body((std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) |
               head[3]);
    if (!read_exact(body)) {
      r.eof = true;
      return r;
    }
    return parse_reply(body);
  }
  // One request and its reply; a request that cannot be sent reads as eof.
  Reply call(const Bytes& body) {
    const Bytes f = frame(body);
    if (send_once(f) != ssize_t(f.size())) {
      Reply r;
      r.eof = true;
      return r;
    }
    return read();
  }

  // The body behind its four-byte big-endian length.
  static Bytes frame(const Bytes& body) {
    const auto n = std::uint32_t(body.size());
    Bytes f{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }

 private:
  ssize_t send_once(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  bool read_exact(Bytes& b) {
    std::size_t got = 0;
    while (got < b.size()) {
      ssize_t n = ::recv(fd_, b.data() + got, b.size() - got, 0);
      if (n <= 0) return false;
      got += std::size_t(n);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

// One connection whose requests are built from Method values (their named
// form), optionally on behalf of an agent.
class MethodClient {
 public:
  explicit MethodClient(std::uint16_t port, int recv_timeout_s = 60) : conn_(port, recv_timeout_s) {}
  bool ok() const { return conn_.ok(); }

  Reply call(const ov::method::Method& m, const std::string& graph = "__commons__",
             const std::optional<std::string>& agent = std::nullopt) {
    const Bytes named = ov::method::method_msgpack_bytes(m);
    ov::codec::Reader r(ov::codec::ByteView(named.data(), named.size()));
    const std::uint32_t entries = r.read_map_header().value();
    ov::codec::Writer w;
    w.write_map_header(3 + entries + (agent ? 1 : 0));
    w.write_str("id");
    w.write_uint(++id_);
    w.write_str("graph");
    w.write_str(graph);
    w.write_str("auth_token");
    w.write_str("");
    if (agent) {
      w.write_str("agent_id");
      w.write_str(*agent);
    }
    w.write_raw(ov::codec::ByteView(named.data() + r.position(), named.size() - r.position()));
    return conn_.call(w.take());
  }

 private:
  Conn conn_;
  std::uint64_t id_ = 0;
};

}  // namespace transport_test
