// Interpreter speed (instructions per second, counted by the fuel meter) on
// loop-heavy guest code, beside the same loops compiled natively, and the
// cost of a user-function call: 16-byte calls per second and a 16 MiB
// input's throughput, beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ov/wasm/engine.hpp"
#include "ov/wasm/udf.hpp"

namespace {

using namespace ov::wasm;

std::vector<std::uint8_t> module_bytes(const char* name) {
  std::ifstream in(std::string(OV_BENCH_DIR) + "/" + name + ".wasm", std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::shared_ptr<const Module> compiled() {
  static auto m = Module::compile(module_bytes("loops")).value();
  return m;
}

constexpr std::uint64_t kFuel = std::uint64_t(1) << 62;

// Runs export `name` once per iteration; items = guest instructions.
void run_guest(benchmark::State& state, const char* name, std::vector<std::uint64_t> args) {
  auto m = compiled();
  auto inst = Instance::instantiate(m, StoreLimits{kFuel}).value();
  std::uint32_t f = m->find_export(name)->index;
  std::uint64_t before = inst->fuel_left();
  for (auto _ : state) {
    auto r = inst->call(f, args);
    if (r.error) state.SkipWithError(r.error->message.c_str());
    benchmark::DoNotOptimize(r.values.data());
  }
  state.SetItemsProcessed(std::int64_t(before - inst->fuel_left()));
  state.counters["guest_instr_per_s"] = benchmark::Counter(double(before - inst->fuel_left()), benchmark::Counter::kIsRate);
}

void BM_WasmFibIterative(benchmark::State& state) { run_guest(state, "fib_iter", {1'000'000}); }
BENCHMARK(BM_WasmFibIterative)->Unit(benchmark::kMillisecond);

void BM_WasmFibRecursive(benchmark::State& state) { run_guest(state, "fib_rec", {25}); }
BENCHMARK(BM_WasmFibRecursive)->Unit(benchmark::kMillisecond);

void BM_WasmByteMix1MiB(benchmark::State& state) { run_guest(state, "mix", {65536, 1u << 20}); }
BENCHMARK(BM_WasmByteMix1MiB)->Unit(benchmark::kMillisecond);

// The same loops as native code: the upper bound a compiler reaches.
[[gnu::noinline]] std::uint64_t native_fib_iter(std::uint32_t n) {
  std::uint64_t a = 0, b = 1;
  while (n--) {
    std::uint64_t t = a + b;
    a = b;
    b = t;
    benchmark::DoNotOptimize(b);
  }
  return a;
}
[[gnu::noinline]] std::uint32_t native_fib_rec(std::uint32_t n) {
  return n < 2 ? n : native_fib_rec(n - 1) + native_fib_rec(n - 2);
}
[[gnu::noinline]] std::uint32_t native_mix(std::uint8_t* p, std::size_t len) {
  std::uint32_t h = 0x811c9dc5;
  for (std::size_t i = 0; i < len; ++i) {
    h = (h ^ p[i]) * 0x01000193u;
    h = (h << 13) | (h >> 19);
    p[i] = std::uint8_t(h);
  }
  return h;
}

void BM_NativeFibIterative(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(native_fib_iter(1'000'000));
}
BENCHMARK(BM_NativeFibIterative)->Unit(benchmark::kMillisecond);
void BM_NativeFibRecursive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(native_fib_rec(25));
}
BENCHMARK(BM_NativeFibRecursive)->Unit(benchmark::kMillisecond);
void BM_NativeByteMix1MiB(benchmark::State& state) {
  std::vector<std::uint8_t> buf(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(native_mix(buf.data(), buf.size()));
}
BENCHMARK(BM_NativeByteMix1MiB)->Unit(benchmark::kMillisecond);

// One registered echo function; each call instantiates, allocs, copies in,
// runs and copies out.
void udf_call(benchmark::State& state) {
  UdfRegistry reg;
  if (reg.register_module("echo", module_bytes("echo"), UdfLimits{})) state.SkipWithError("register failed");
  std::vector<std::uint8_t> input(std::size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto out = reg.run("echo", input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
void BM_UdfCall(benchmark::State& state) { udf_call(state); }
BENCHMARK(BM_UdfCall)->Arg(16)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// The physical limit for the 16 MiB case: one copy in, one copy out.
void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> a(std::size_t(state.range(0)), 0x5a), b(a.size()), c(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    std::memcpy(c.data(), b.data(), a.size());
    benchmark::DoNotOptimize(c.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
