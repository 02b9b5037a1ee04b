// The user-function registry: a call's steps in order, with the exact
// error texts, and the registry's lifetime and capacity rules.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "ov/wasm/udf.hpp"

namespace ov::wasm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A guest whose `udf` runs `body` (params: input offset 0, length 1) with
// `alloc` returning `alloc_ret`.
std::string guest(std::string_view body, std::string_view alloc_body = "i32.const 1024",
                  std::string_view extra = "") {
  return fmt::format(R"((module (memory (export "memory") 1) {}
    (func (export "alloc") (param i32) (result i32) {})
    (func (export "udf") (param i32 i32) (result i64) {})))",
                     extra, alloc_body, body);
}

// Echoes its input.
const std::string kEcho =
    guest("local.get 0 i64.extend_i32_u i64.const 32 i64.shl local.get 1 i64.extend_i32_u i64.or");

std::string run(UdfRegistry& r, std::string_view id, const Bytes& input) {
  auto out = r.run(id, input);
  if (auto* e = std::get_if<UdfError>(&out)) return e->display();
  const auto& b = std::get<Bytes>(out);
  return "ok:" + std::string(b.begin(), b.end());
}

std::string run_module(const std::string& text, const Bytes& input = {'h', 'i'}) {
  UdfRegistry r;
  if (auto e = r.register_module("f", fixture::wat(text), UdfLimits{})) return e->display();
  return run(r, "f", input);
}

TEST(Udf, CallStepsAndTheirErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"echo", kEcho, "ok:hi"},
      {"import", R"((module (import "env" "log" (func)) (memory (export "memory") 1)))",
       "udf ABI error: instantiate (imports denied?): unknown import: `env::log` has not been defined"},
      {"memory too large at start", R"((module (memory (export "memory") 1025)))",
       "udf ABI error: instantiate (imports denied?): memory minimum size of 1025 pages exceeds memory limits"},
      {"no memory export", R"((module (memory 1) (func (export "alloc") (param i32) (result i32) i32.const 0)
          (func (export "udf") (param i32 i32) (result i64) i64.const 0)))",
       "udf ABI error: module does not export `memory`"},
      {"memory export is a function", R"((module (func (export "memory"))))",
       "udf ABI error: module does not export `memory`"},
      {"no alloc", R"((module (memory (export "memory") 1)))",
       "udf ABI error: export `alloc(i32)->i32` missing: failed to find function export `alloc`"},
      {"alloc is a global", R"((module (memory (export "memory") 1) (global (export "alloc") i32 (i32.const 0))))",
       "udf ABI error: export `alloc(i32)->i32` missing: failed to find function export `alloc`"},
      {"alloc takes i64", R"((module (memory (export "memory") 1) (func (export "alloc") (param i64) (result i32) i32.const 0)))",
       "udf ABI error: export `alloc(i32)->i32` missing: failed to convert function `alloc` to given type"},
      {"udf returns i32", R"((module (memory (export "memory") 1) (func (export "alloc") (param i32) (result i32) i32.const 0)
          (func (export "udf") (param i32 i32) (result i32) i32.const 0)))",
       "udf ABI error: export `udf(i32,i32)->i64` missing: failed to convert function `udf` to given type"},
      {"alloc traps", guest("i64.const 0", "unreachable"),
       "udf trapped: wasm trap: wasm `unreachable` instruction executed"},
      {"alloc returns -1", guest("i64.const 0", "i32.const -1"),
       "udf output error: input write of 2 bytes out of bounds: out of bounds memory access"},
      {"input runs past the end", guest("i64.const 0", "i32.const 65535"),
       "udf output error: input write of 2 bytes out of bounds: out of bounds memory access"},
      {"udf traps", guest("local.get 0 local.get 1 i32.sub i32.const 0 i32.div_u drop i64.const 0"),
       "udf trapped: wasm trap: integer divide by zero"},
      {"endless loop", guest("loop br 0 end i64.const 0"), "udf trapped: wasm trap: all fuel consumed by WebAssembly"},
      {"output length -1", guest("i64.const -1"), "udf output error: output 4294967295 bytes exceeds limit 16777216"},
      {"output past memory", guest("i64.const 0x1000000000010"),
       "udf output error: output region [65536, 65552) exceeds guest memory of 65536 bytes"},
      {"empty output at the end", guest("i64.const 0x1000000000000"), "ok:"},
      {"output after growth", guest("i32.const 1 memory.grow drop i64.const 0x1000000000003"), std::string("ok:\0\0\0", 6)},
      {"growth past 64 MiB yields -1", guest("i32.const 1024 memory.grow i64.extend_i32_s i64.const 0x0fffffffffff i64.and"),
       "udf output error: output 4294967295 bytes exceeds limit 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_module(c.text), c.want);
  }
}

TEST(Udf, EmptyInputMayBeWrittenAtTheEndOfMemory) {
  std::string at_end = guest("i64.const 0", "i32.const 65536");
  EXPECT_EQ(run_module(at_end, {}), "ok:");
  EXPECT_EQ(run_module(guest("i64.const 0", "i32.const -1"), {}),
            "udf output error: input write of 0 bytes out of bounds: out of bounds memory access");
}

TEST(Udf, InputLimitAndUnknownIds) {
  UdfRegistry r;
  UdfLimits lim;
  lim.max_input_bytes = 4;
  ASSERT_FALSE(r.register_module("f", fixture::wat(kEcho), lim));
  EXPECT_EQ(run(r, "f", Bytes(4, 'x')), "ok:xxxx");
  EXPECT_EQ(run(r, "f", Bytes(5, 'x')), "udf output error: input 5 bytes exceeds limit 4");
  // The id is looked up first, whatever the input.
  EXPECT_EQ(run(r, "", Bytes(5, 'x')), "udf ABI error: no UDF registered under id ''");
}

TEST(Udf, GlobalsStartFreshOnEveryCall) {
  std::string text = guest(
      "global.get $n i32.const 1 i32.add global.set $n i32.const 0 global.get $n i32.store "
      "i64.const 4",
      "i32.const 1024", "(global $n (mut i32) (i32.const 41))");
  UdfRegistry r;
  ASSERT_FALSE(r.register_module("g", fixture::wat(text), UdfLimits{}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(r, "g", {}), std::string("ok:*\0\0\0", 7));
}

TEST(Udf, RegistrationReplacesOnlyOnSuccess) {
  UdfRegistry r;
  ASSERT_FALSE(r.register_module("f", fixture::wat(kEcho), UdfLimits{}));
  std::string text = "(module)";
  auto bad = r.register_module("f", Bytes(text.begin(), text.end()), UdfLimits{});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->display(), "udf compile error: magic header not detected (at offset 0)");
  EXPECT_EQ(run(r, "f", {'a'}), "ok:a");
  // A module that lacks the guest interface registers and fails when run.
  ASSERT_FALSE(r.register_module("f", fixture::wat("(module)"), UdfLimits{}));
  EXPECT_EQ(run(r, "f", {'a'}), "udf ABI error: module does not export `memory`");
}

TEST(Udf, RunningCallsKeepTheirModuleWhenTheIdIsRegisteredAgain) {
  // The slow module spins on its input length before echoing "old".
  std::string slow = guest(
      "(local i32) loop local.get 2 i32.const 1 i32.add local.tee 2 i32.const 3000000 i32.lt_u br_if 0 end "
      "i32.const 0 i32.const 0x646c6f i32.store i64.const 3");
  std::string fresh = guest("i32.const 0 i32.const 0x77656e i32.store i64.const 3");
  UdfRegistry r;
  ASSERT_FALSE(r.register_module("f", fixture::wat(slow), UdfLimits{}));
  std::string old_result;
  std::thread t([&] { old_result = run(r, "f", {}); });
  ASSERT_FALSE(r.register_module("f", fixture::wat(fresh), UdfLimits{}));
  EXPECT_EQ(run(r, "f", {}), "ok:new");
  t.join();
  EXPECT_TRUE(old_result == "ok:old" || old_result == "ok:new") << old_result;
}

TEST(Udf, CallsOfOneFunctionRunInParallel) {
  UdfRegistry r;
  ASSERT_FALSE(r.register_module("f", fixture::wat(kEcho), UdfLimits{}));
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        Bytes in(std::size_t(i * 10 + k), std::uint8_t('a' + i));
        if (run(r, "f", in) == "ok:" + std::string(in.begin(), in.end())) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 400);
}

TEST(Udf, RegistryCapsRefuseFurtherRegistrations) {
  RegistryCaps caps;
  caps.max_modules = 2;
  UdfRegistry r(caps);
  auto bytes = fixture::wat(kEcho);
  ASSERT_FALSE(r.register_module("a", bytes, UdfLimits{}));
  ASSERT_FALSE(r.register_module("b", bytes, UdfLimits{}));
  auto full = r.register_module("c", bytes, UdfLimits{});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->display(), "udf compile error: the registry already holds 2 modules, its limit; no more can be registered");
  EXPECT_FALSE(r.register_module("a", bytes, UdfLimits{}));  // replacing stays possible

  RegistryCaps small;
  small.max_compiled_bytes = 100;
  UdfRegistry tiny(small);
  auto big = tiny.register_module("a", bytes, UdfLimits{});
  ASSERT_TRUE(big);
  EXPECT_NE(big->display().find("would exceed the registry limit of 100 bytes"), std::string::npos) << big->display();
  EXPECT_EQ(run(tiny, "a", {}), "udf ABI error: no UDF registered under id 'a'");
}

}  // namespace
}  // namespace ov::wasm
