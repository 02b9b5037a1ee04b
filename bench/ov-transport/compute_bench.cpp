// Small data-science and finance requests over the native protocol, one
// client on loopback against the server binary, beside the same computation
// in numpy in one Python process (no network): DsLinearRegression over 50
// rows of 3 features and FinanceMaxDrawdown over 250 returns.
//
// OV_COMPUTE_BENCH_SECONDS sets the measuring time of each case (default 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_client.hpp"
#include "ov/codec/engine.hpp"
#include "ov/method/method.hpp"
#include "support/server_process.hpp"

using Clock = std::chrono::steady_clock;
using bench_client::Bytes;
using bench_client::Conn;
namespace m = ov::method;

namespace {

std::chrono::duration<double> measure_time() {
  const char* s = std::getenv("OV_COMPUTE_BENCH_SECONDS");
  double v = s ? std::atof(s) : 2.0;
  return std::chrono::duration<double>(v > 0 ? v : 2.0);
}

// Deterministic values in [-1, 1).
std::vector<double> values(std::size_t n, std::uint64_t seed) {
  std::vector<double> out(n);
  for (auto& v : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    v = double(seed >> 11) * 0x1.0p-52 - 1.0;
  }
  return out;
}

template <class P>
Bytes body(const char* method, const P& p) {
  const Bytes params = ov::codec::to_msgpack(p);
  return bench_client::request(1, "", method, [&](ov::codec::Writer& w) { w.write_raw(ov::codec::ByteView(params)); });
}

Bytes regression() {
  auto flat = values(150, 1);
  std::vector<std::vector<double>> x;
  std::vector<double> y;
  for (std::size_t i = 0; i < 50; ++i) {
    x.push_back({flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]});
    y.push_back(1.5 * flat[3 * i] - 2 * flat[3 * i + 1] + 0.25 * flat[3 * i + 2] + 3);
  }
  return body("DsLinearRegression", m::DsLinearRegressionParams{.x = x, .y = y});
}

Bytes drawdown() {
  auto r = values(250, 2);
  for (auto& v : r) v *= 0.02;
  return body("FinanceMaxDrawdown", m::FinanceMaxDrawdownParams{.returns = r});
}

// Arg 0: DsLinearRegression, 1: FinanceMaxDrawdown.
void BM_ComputeRequests(benchmark::State& state) {
  const bool reg = state.range(0) == 0;
  state.SetLabel(reg ? "DsLinearRegression" : "FinanceMaxDrawdown");
  ov::testing::ScratchDir dir("compute-bench");
  const std::uint16_t port = ov::testing::free_loopback_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ov::testing::ServerOptions o;
  o.args = {"--tcp-addr", addr};
  o.env["TMPDIR"] = dir.path.string();
  o.env["ORVANE_ALLOW_INSECURE"] = "1";
  ov::testing::ServerProcess server(o);
  if (!server.wait_for_stdout("Listening on TCP: " + addr)) return state.SkipWithError("server did not start");
  Conn c(port);
  const Bytes request = reg ? regression() : drawdown();
  std::uint64_t n = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto stop = t0 + measure_time();
    while (Clock::now() < stop) {
      if (!c.call(request)) return state.SkipWithError("request failed");
      ++n;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["requests_per_s"] = double(n) / seconds;
  server.interrupt_and_wait(std::chrono::seconds(30));
}
BENCHMARK(BM_ComputeRequests)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same computations in numpy, calls a second in one process.
void BM_NumpyCalls(benchmark::State& state) {
  const bool reg = state.range(0) == 0;
  state.SetLabel(reg ? "lstsq 50x3" : "max drawdown 250");
  const std::string script =
      reg ? "import numpy as np,time;r=np.random.default_rng(1);x=r.uniform(-1,1,(50,3));"
            "y=x@np.array([1.5,-2,.25])+3;d=np.hstack([x,np.ones((50,1))]);n=0;t=time.perf_counter();e=t+2\n"
            "while time.perf_counter()<e:\n np.linalg.lstsq(d,y,rcond=None);n+=1\n"
            "print(n/(time.perf_counter()-t))"
          : "import numpy as np,time;r=np.random.default_rng(2).uniform(-.02,.02,250);n=0;t=time.perf_counter();e=t+2\n"
            "while time.perf_counter()<e:\n w=np.cumprod(1+r);p=np.maximum.accumulate(np.maximum(w,1));"
            "float(np.max((p-w)/p));n+=1\n"
            "print(n/(time.perf_counter()-t))";
  ov::testing::ScratchDir dir("compute-bench-py");
  const auto path = dir.path / "bench.py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  double rate = -1;
  for (auto _ : state) {
    FILE* p = ::popen(("/usr/bin/python3 " + path.string()).c_str(), "r");
    if (!p || std::fscanf(p, "%lf", &rate) != 1) rate = -1;
    if (p) ::pclose(p);
  }
  if (rate < 0) return state.SkipWithError("numpy run failed");
  state.counters["calls_per_s"] = rate;
}
BENCHMARK(BM_NumpyCalls)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
