// What the benchmarks against the server binary share: a blocking
// native-protocol connection, request bodies and percentiles.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ov/codec/msgpack.hpp"

namespace bench_client {

using Bytes = std::vector<std::uint8_t>;

class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  // Sends one request body; true when an answer without "error" came back.
  bool call(const Bytes& body) {
    std::uint32_t n = std::uint32_t(body.size());
    out_.assign({std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out_.insert(out_.end(), body.begin(), body.end());
    if (!io(out_.data(), out_.size(), true)) return ok_ = false;
    std::uint8_t head[4];
    if (!io(head, 4, false)) return ok_ = false;
    in_.resize((std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) |
               head[3]);
    if (!io(in_.data(), in_.size(), false)) return ok_ = false;
    ov::codec::Reader r(ov::codec::ByteView(in_.data(), in_.size()));
    auto entries = r.read_map_header();
    if (!entries.ok()) return false;
    for (std::uint32_t i = 0; i < entries.value(); ++i) {
      auto k = r.read_str();
      if (!k.ok() || k.value() == "error") return false;
      if (!r.skip().ok()) return false;
    }
    return true;
  }
  // The body of the last reply read.
  const Bytes& last_reply() const { return in_; }

 private:
  bool io(std::uint8_t* p, std::size_t n, bool send) {
    while (n > 0) {
      ssize_t got = send ? ::send(fd_, p, n, MSG_NOSIGNAL) : ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= std::size_t(got);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  Bytes out_, in_;
};

// {id, graph, auth_token "", method, params}
inline Bytes request(std::uint64_t id, const std::string& graph, const std::string& method,
                     const std::function<void(ov::codec::Writer&)>& params) {
  ov::codec::Writer w;
  w.write_map_header(params ? 5 : 4);
  w.write_str("id");
  w.write_uint(id);
  w.write_str("graph");
  w.write_str(graph);
  w.write_str("auth_token");
  w.write_str("");
  w.write_str("method");
  w.write_str(method);
  if (params) {
    w.write_str("params");
    params(w);
  }
  return w.take();
}

inline Bytes create_graph(const std::string& graph) {
  return request(1, graph, "CreateGraph", [&](ov::codec::Writer& w) {
    w.write_map_header(2);
    w.write_str("graph_name");
    w.write_str(graph);
    w.write_str("graph_type");
    w.write_str("Team");
  });
}

inline Bytes add_node(std::uint64_t id, const std::string& graph, const std::string& node) {
  static const Bytes props{0x81, 0xa1, 0x6b, 0x01};
  return request(id, graph, "AddNode", [&](ov::codec::Writer& w) {
    w.write_map_header(2);
    w.write_str("node_id");
    w.write_str(node);
    w.write_str("properties_msgpack");
    w.write_bin(ov::codec::ByteView(props.data(), props.size()));
  });
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::size_t k = std::min(v.size() - 1, std::size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
  return v[k];
}

}  // namespace bench_client
