#include <gtest/gtest.h>
#include "ov/wasm/engine.hpp"
#include "wat.hpp"
using namespace ov::wasm;
TEST(Smoke, Fib) {
  auto bytes = fixture::wat(R"((module
    (func $fib (export "fib") (param i32) (result i32)
      local.get 0 i32.const 2 i32.lt_u
      if (result i32) local.get 0 else
        local.get 0 i32.const -1 i32.add call $fib
        local.get 0 i32.const -2 i32.add call $fib i32.add end)
    (func (export "loop") (param i32) (result i64) (local i64)
      block loop local.get 0 i32.eqz br_if 1
        local.get 1 local.get 0 i64.extend_i32_u i64.add local.set 1
        local.get 0 i32.const 1 i32.sub local.set 0 br 0 end end local.get 1)))");
  auto m = Module::compile(bytes);
  ASSERT_TRUE(m.ok()) << m.error().message;
  auto inst = Instance::instantiate(*m, StoreLimits{100'000'000});
  ASSERT_TRUE(inst.ok()) << inst.error().message;
  std::uint64_t a = 20;
  auto r = (*inst)->call((*m)->find_export("fib")->index, std::span(&a, 1));
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.values[0], 6765u);
  a = 100000;
  r = (*inst)->call((*m)->find_export("loop")->index, std::span(&a, 1));
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.values[0], 5000050000u);
}
