// Durable write throughput and latency through the native transport,
// against the real server binary on loopback: each client is one
// connection that sends AddNode, waits for the acknowledgement, and sends
// the next. Swept over the persistence backend (snapshot+WAL; the shard
// files in authoritative mode), the fsync policy (each / interval / off)
// and 1 or 16 clients. Beside it, the raw fsync rate of the disk under the
// temporary directory: the physical limit of one-at-a-time durable commits.
//
// OV_WRITE_BENCH_SECONDS sets the measuring time of each case (default 2).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "support/server_process.hpp"

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::chrono::duration<double> measure_time() {
  const char* s = std::getenv("OV_WRITE_BENCH_SECONDS");
  double v = s ? std::atof(s) : 2.0;
  return std::chrono::duration<double>(v > 0 ? v : 2.0);
}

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

Bytes request(std::uint64_t id, const std::string& method, const std::function<void(ov::codec::Writer&)>& params) {
  ov::codec::Writer w;
  w.write_map_header(5);
  w.write_str("id");
  w.write_uint(id);
  w.write_str("graph");
  w.write_str("team:bench");
  w.write_str("auth_token");
  w.write_str("");
  w.write_str("method");
  w.write_str(method);
  w.write_str("params");
  params(w);
  return w.take();
}

Bytes add_node(std::uint64_t id, const std::string& node) {
  static const Bytes props{0x81, 0xa1, 0x6b, 0x01};
  return request(id, "AddNode", [&](ov::codec::Writer& w) {
    w.write_map_header(2);
    w.write_str("node_id");
    w.write_str(node);
    w.write_str("properties_msgpack");
    w.write_bin(ov::codec::ByteView(props.data(), props.size()));
  });
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = std::min(v.size() - 1, std::size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
  return v[k];
}

const char* const kBackends[] = {"snapshot", "kvs"};
const char* const kFsync[] = {"each", "interval", "off"};

// Args: backend (0 snapshot+WAL, 1 kvs authoritative), fsync (0 each,
// 1 interval of 100 ms, 2 off), clients.
void BM_DurableAddNode(benchmark::State& state) {
  const int backend = int(state.range(0));
  const int fsync = int(state.range(1));
  const int clients = int(state.range(2));
  state.SetLabel(std::string(kBackends[backend]) + (backend == 1 ? "+authoritative" : "+wal") + " fsync=" +
                 kFsync[fsync]);

  ov::testing::ScratchDir dir("write-bench");
  std::uint16_t port = ov::testing::free_loopback_port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ov::testing::ServerOptions o;
  o.args = {"--tcp-addr", addr, "--persist-dir", (dir.path() / "data").string()};
  o.env["TMPDIR"] = dir.path().string();
  o.env["ORVANE_ALLOW_INSECURE"] = "1";
  o.env["ORVANE_PERSIST_BACKEND"] = kBackends[backend];
  o.env["ORVANE_WAL_FSYNC"] = kFsync[fsync];
  if (backend == 1) o.env["ORVANE_KVS_AUTHORITATIVE"] = "1";
  ov::testing::ServerProcess server(o);
  if (!server.wait_for_stdout("Listening on TCP: " + addr)) {
    state.SkipWithError(("server did not start: " + server.stderr_text()).c_str());
    return;
  }
  {
    Conn c(port);
    bool created = c.ok() && c.call(request(1, "CreateGraph", [](ov::codec::Writer& w) {
                     w.write_map_header(2);
                     w.write_str("graph_name");
                     w.write_str("team:bench");
                     w.write_str("graph_type");
                     w.write_str("Team");
                   }));
    if (!created) {
      state.SkipWithError("CreateGraph failed");
      return;
    }
  }

  std::vector<double> all;
  std::uint64_t writes = 0, errors = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<std::uint64_t> errs{0};
    const auto t0 = Clock::now();
    const auto stop = t0 + measure_time();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        Conn c(port);
        if (!c.ok()) return errs.fetch_add(1), void();
        auto& mine = lat[std::size_t(i)];
        mine.reserve(1 << 16);
        const std::string prefix = "c" + std::to_string(i) + "-";
        for (std::uint64_t seq = 0; Clock::now() < stop; ++seq) {
          Bytes body = add_node(seq, prefix + std::to_string(seq));
          auto s = Clock::now();
          bool ok = c.call(body);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          if (!ok) {
            errs.fetch_add(1);
            if (!c.ok()) return;
          }
        }
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : lat) {
      writes += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
    errors += errs.load();
  }
  state.counters["writes_per_s"] = double(writes) / seconds;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["errors"] = double(errors);
  server.interrupt_and_wait(std::chrono::seconds(60));
}

// Appends a 128-byte record and fsyncs, in a loop, one file per thread:
// what the disk gives to commits that each wait for their own sync.
void BM_RawFsync(benchmark::State& state) {
  const int threads_n = int(state.range(0));
  ov::testing::ScratchDir dir("fsync-probe");
  std::vector<double> all;
  std::uint64_t syncs = 0, failures = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads_n));
    std::atomic<std::uint64_t> fails{0};
    const auto t0 = Clock::now();
    const auto stop = t0 + measure_time();
    std::vector<std::thread> threads;
    for (int i = 0; i < threads_n; ++i)
      threads.emplace_back([&, i] {
        std::string path = (dir.path() / ("probe-" + std::to_string(i))).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return fails.fetch_add(1), void();
        char record[128];
        std::fill(std::begin(record), std::end(record), char('a' + i % 26));
        auto& mine = lat[std::size_t(i)];
        while (Clock::now() < stop) {
          auto s = Clock::now();
          if (::write(fd, record, sizeof record) != ssize_t(sizeof record) || ::fsync(fd) != 0) fails.fetch_add(1);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
        ::close(fd);
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : lat) {
      syncs += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
    failures += fails.load();
  }
  state.counters["fsync_per_s"] = double(syncs) / seconds;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["errors"] = double(failures);
}

}  // namespace

BENCHMARK(BM_RawFsync)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableAddNode)
    ->ArgNames({"backend", "fsync", "clients"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 16}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
