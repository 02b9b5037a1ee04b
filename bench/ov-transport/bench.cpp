// Load generator for the native transport: N client connections over
// loopback, each keeping a window of pipelined requests in flight, against
// an in-process server (or the server at ORVANE_BENCH_ADDR=host:port).
// Reports requests/s and per-request latency percentiles.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/transport/connection.hpp"
#include "server/transport/frame.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace tr = ov::server::transport;
using Clock = std::chrono::steady_clock;

namespace {

class InProcessServer {
 public:
  InProcessServer() : io_(int(threads())), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ov::server::ServerState s;
    s.inflight = std::make_shared<ov::server::PermitPool>(1 << 20);
    s.read_lane = std::make_shared<ov::server::PermitPool>(16);
    s.graph_inflight = std::make_shared<ov::server::GraphPermitMap>();
    s.per_graph_limit = 1 << 20;
    s.write_gate = std::make_shared<ov::server::WriteGate>();
    s.registry = ov::server::dispatch::make_graph_registry();
    state_ = ov::server::make_state_handle(std::move(s));
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (unsigned i = 0; i < threads(); ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~InProcessServer() {
    io_.stop();
    for (auto& t : pool_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // As many workers as the server runs: one per logical processor.
  static unsigned threads() { return std::max(2u, std::thread::hardware_concurrency()); }

 private:
  asio::awaitable<void> accept_loop() {
    tr::ConnectionOptions o;
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, tr::serve_rpc_connection(std::move(sock), state_, o), asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  ov::server::StateHandle state_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> pool_;
};

tcp::endpoint target() {
  static std::unique_ptr<InProcessServer> local;
  if (const char* a = std::getenv("ORVANE_BENCH_ADDR")) {
    std::string s = a;
    auto colon = s.rfind(':');
    return {asio::ip::make_address(s.substr(0, colon)), std::uint16_t(std::stoi(s.substr(colon + 1)))};
  }
  if (!local) local = std::make_unique<InProcessServer>();
  return {asio::ip::make_address("127.0.0.1"), local->port()};
}

tr::Bytes frame_of(std::uint64_t id, std::string_view method, const std::function<void(ov::codec::Writer&)>& params) {
  ov::codec::Writer w;
  w.write_map_header(params ? 5 : 4);
  w.write_str("id");
  w.write_uint(id);
  w.write_str("graph");
  w.write_str("__commons__");
  w.write_str("auth_token");
  w.write_str("");
  w.write_str("method");
  w.write_str(method);
  if (params) {
    w.write_str("params");
    params(w);
  }
  auto body = w.take();
  return tr::make_frame(ov::codec::ByteView(body.data(), body.size()));
}

enum class Load { Ping, AddNode, GetNodeProperties };

tr::Bytes make_request(Load load, std::uint64_t id, std::uint64_t key) {
  static const tr::Bytes props{0x81, 0xa1, 0x6b, 0x01};
  std::string node = "n" + std::to_string(key);
  switch (load) {
    case Load::Ping:
      return frame_of(id, "Ping", nullptr);
    case Load::AddNode:
      return frame_of(id, "AddNode", [&](ov::codec::Writer& w) {
        w.write_map_header(2);
        w.write_str("node_id");
        w.write_str(node);
        w.write_str("properties_msgpack");
        w.write_bin(ov::codec::ByteView(props.data(), props.size()));
      });
    case Load::GetNodeProperties:
      return frame_of(id, "GetNodeProperties", [&](ov::codec::Writer& w) {
        w.write_map_header(1);
        w.write_str("node_id");
        w.write_str(node);
      });
  }
  return {};
}

// Replies that were not answers: BUSY refusals of admission (counted apart:
// they are not throughput) and every other error.
struct Refusals {
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> errors{0};
};

// One connection: keeps `window` requests in flight until `total` replies
// have arrived; records each answered request's latency in microseconds.
void run_connection(tcp::endpoint ep, Load load, std::uint64_t total, std::uint32_t window, std::uint64_t seed,
                    std::vector<double>& lat_us, Refusals& refused) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(ep);
  s.set_option(tcp::no_delay(true));
  std::vector<Clock::time_point> sent(total);
  std::uint64_t next = 0, done = 0;
  tr::Bytes out;
  tr::Bytes in(1 << 16);
  std::size_t have = 0;
  lat_us.reserve(total);
  while (done < total) {
    out.clear();
    while (next < total && next - done < window) {
      auto f = make_request(load, next, seed + (next % 4096));
      sent[next] = Clock::now();
      out.insert(out.end(), f.begin(), f.end());
      ++next;
    }
    if (!out.empty()) asio::write(s, asio::buffer(out));
    have += s.read_some(asio::buffer(in.data() + have, in.size() - have));
    std::size_t pos = 0;
    while (have - pos >= 4) {
      std::uint32_t len = tr::frame_length(in.data() + pos);
      if (have - pos < 4 + len) break;
      ov::codec::Reader r(ov::codec::ByteView(in.data() + pos + 4, len));
      auto n = r.read_map_header();
      std::uint64_t id = 0;
      bool answered = true;
      for (std::uint32_t i = 0; n.ok() && i < n.value(); ++i) {
        auto k = r.read_str();
        if (!k.ok()) break;
        if (k.value() == "id") {
          id = r.read_uint().value();
        } else if (k.value() == "error") {
          if (auto m = r.peek_marker(); m.ok() && m.value() == 0xc0) {
            (void)r.read_nil();
            continue;
          }
          auto e = r.read_str();
          if (!e.ok()) break;
          answered = false;
          (e.value().rfind("BUSY", 0) == 0 ? refused.busy : refused.errors).fetch_add(1);
        } else {
          (void)r.skip();
        }
      }
      if (answered && id < total)
        lat_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[id]).count());
      ++done;
      pos += 4 + len;
    }
    std::copy(in.begin() + pos, in.begin() + have, in.begin());
    have -= pos;
    if (have + 4 >= in.size() / 2) in.resize(in.size() * 2);
  }
}

void run_load(benchmark::State& state, Load load) {
  const auto conns = std::uint32_t(state.range(0));
  // ORVANE_BENCH_WINDOW: requests in flight per connection (1: one at a time).
  const char* w = std::getenv("ORVANE_BENCH_WINDOW");
  const std::uint32_t window = w && std::atoi(w) > 0 ? std::uint32_t(std::atoi(w)) : 64;
  // ORVANE_BENCH_REQUESTS: requests in all (default 200000; at least 2000 a connection).
  const char* n = std::getenv("ORVANE_BENCH_REQUESTS");
  const std::uint64_t all_requests = n && std::atoll(n) > 0 ? std::uint64_t(std::atoll(n)) : 200000;
  const std::uint64_t per_conn = std::max<std::uint64_t>(all_requests / conns, std::min<std::uint64_t>(all_requests, 2000));
  auto ep = target();
  if (load == Load::GetNodeProperties) {
    std::vector<double> ignore;
    Refusals r;
    run_connection(ep, Load::AddNode, 4096, 64, 0, ignore, r);
  }
  std::vector<double> all;
  std::uint64_t requests = 0;
  Refusals refused;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lats(conns);
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (std::uint32_t i = 0; i < conns; ++i)
      threads.emplace_back([&, i] { run_connection(ep, load, per_conn, window, 0, lats[i], refused); });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    requests += per_conn * conns;
    for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  // Only answers count: a BUSY refusal is cheap and would flatter the rate.
  const double answered = double(requests - refused.busy.load() - refused.errors.load());
  state.counters["req_per_s"] = answered / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["busy"] = double(refused.busy.load());
  state.counters["errors"] = double(refused.errors.load());
}

void BM_Ping(benchmark::State& s) { run_load(s, Load::Ping); }
void BM_AddNode(benchmark::State& s) { run_load(s, Load::AddNode); }
void BM_GetNodeProperties(benchmark::State& s) { run_load(s, Load::GetNodeProperties); }

}  // namespace

BENCHMARK(BM_Ping)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddNode)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetNodeProperties)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
