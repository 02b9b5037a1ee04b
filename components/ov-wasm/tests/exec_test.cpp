// Control flow, memory, tables, globals, fuel and stack limits of the
// interpreter: each case is a small module, one call and its exact outcome.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace ov::wasm {
namespace {

using fixture::call;
using fixture::load;
using fixture::run_wat;
using fixture::wat;

struct Case {
  const char* name;
  const char* text;
  std::vector<std::uint64_t> args;
  const char* want;
};

const Case kControl[] = {
    {"multi-value results and block params",
     R"((module (func (export "f") (result i32 i32) (local i32)
          i32.const 1 i32.const 2
          block (param i32 i32) (result i32 i32) local.set 0 drop local.get 0 i32.const 10 end)))",
     {}, "2 10"},
    {"branch keeps the label's values and drops the rest",
     R"((module (func (export "f") (result i32)
          i32.const 100
          block (result i32) i32.const 9 i32.const 1 i32.const 7 br 0 end
          i32.add)))",
     {}, "107"},
    {"br_if carries values out of nested blocks",
     R"((module (func (export "f") (param i32) (result i32)
          block (result i32) block i32.const 5 i32.const 6 local.get 0 br_if 1 drop drop end i32.const 3 end)))",
     {1}, "6"},
    {"br_if falls through",
     R"((module (func (export "f") (param i32) (result i32)
          block (result i32) block i32.const 5 i32.const 6 local.get 0 br_if 1 drop drop end i32.const 3 end)))",
     {0}, "3"},
    {"br_table picks its label, the last one for out-of-range indexes",
     R"((module (func (export "f") (param i32) (result i32)
          block block block block local.get 0 br_table 0 1 2 3 end
          i32.const 10 return end i32.const 11 return end i32.const 12 return end i32.const 13)))",
     {7}, "13"},
    {"br_table with values",
     R"((module (func (export "f") (param i32) (result i32)
          block (result i32) block (result i32) i32.const 40 i32.const 2 local.get 0 br_table 0 1 end
          i32.const 1 i32.add end)))",
     {0}, "3"},
    {"loop with params sums down to zero",
     R"((module (func (export "f") (param i32) (result i32) (local i32)
          local.get 0
          loop (param i32) (result i32)
            local.get 1 i32.add local.set 1
            local.get 0 i32.const 1 i32.sub local.tee 0
            local.get 0 br_if 0
          end drop local.get 1)))",
     {100}, "5050"},
    {"if with params and else",
     R"((module (func (export "f") (param i32) (result i32)
          i32.const 6 i32.const 7 local.get 0
          if (param i32 i32) (result i32) i32.mul else i32.sub end)))",
     {0}, "-1"},
    {"if without else skips on zero",
     R"((module (func (export "f") (param i32) (result i32) (local i32)
          local.get 0 if i32.const 9 local.set 1 end local.get 1)))",
     {0}, "0"},
    {"dead code after a branch validates and is skipped",
     R"((module (func (export "f") (result i32)
          block (result i32) i32.const 1 br 0
            block (result f64) unreachable end drop i32.const 2 i32.add end)))",
     {}, "1"},
    {"return from nested blocks drops the stack below",
     R"((module (func (export "f") (result i32)
          i32.const 1 i32.const 2 block i32.const 3 block i32.const 4 return end drop end drop)))",
     {}, "4"},
    {"untyped and typed select",
     R"((module (func (export "f") (param i32) (result i32)
          i32.const 10 i32.const 20 local.get 0 select
          ref.null func ref.func 0 local.get 0 select (result funcref) ref.is_null i32.add)
          (elem declare func 0)))",
     {0}, "20"},
    {"recursion",
     R"((module (func $fib (export "f") (param i32) (result i32)
          local.get 0 i32.const 2 i32.lt_u if (result i32) local.get 0 else
          local.get 0 i32.const 1 i32.sub call $fib local.get 0 i32.const 2 i32.sub call $fib i32.add end)))",
     {20}, "6765"},
    {"unreachable",
     R"((module (func (export "f") unreachable)))", {}, "trap: wasm `unreachable` instruction executed"},
};

TEST(WasmExec, ControlFlow) {
  for (const Case& c : kControl) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_wat(c.text, "f", c.args), c.want);
  }
}

const char* kIndirect = R"((module
  (type $ii (func (param i32) (result i32)))
  (type $ii2 (func (param i32) (result i32)))
  (table 4 funcref)
  (elem (i32.const 0) $double $nothing)
  (func $double (type $ii) local.get 0 i32.const 2 i32.mul)
  (func $nothing)
  (func (export "f") (param i32) (result i32) i32.const 21 local.get 0 call_indirect (type $ii2))))";

TEST(WasmExec, CallIndirectChecksSlotAndSignature) {
  auto l = load(wat(kIndirect));
  EXPECT_EQ(call(l, "f", {0}), "42");  // a structurally equal type matches
  EXPECT_EQ(call(l, "f", {1}), "trap: indirect call type mismatch");
  EXPECT_EQ(call(l, "f", {2}), "trap: uninitialized element");
  EXPECT_EQ(call(l, "f", {4}), "trap: undefined element: out of bounds table access");
}

const char* kMemory = R"((module
  (memory 1 3)
  (data (i32.const 8) "\01\02\03\04\05\06\07\08")
  (func (export "load") (param i32) (result i32) local.get 0 i32.load)
  (func (export "load_off") (param i32) (result i32) local.get 0 i32.load offset=1)
  (func (export "load8_s") (param i32) (result i64) local.get 0 i64.load8_s offset=8)
  (func (export "store16") (param i32) (result i64)
    local.get 0 i32.const 0xABCDEF i32.store16 local.get 0 i64.load32_u)
  (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
  (func (export "size") (result i32) memory.size)))";

TEST(WasmExec, MemoryBoundsAndGrowth) {
  auto l = load(wat(kMemory));
  EXPECT_EQ(call(l, "load", {8}), "67305985");
  EXPECT_EQ(call(l, "load", {65532}), "0");
  EXPECT_EQ(call(l, "load", {65533}), "trap: out of bounds memory access");
  EXPECT_EQ(call(l, "load_off", {65532}), "trap: out of bounds memory access");
  EXPECT_EQ(call(l, "load_off", {0xFFFFFFFF}), "trap: out of bounds memory access");  // 2^32: no wrap
  EXPECT_EQ(call(l, "load8_s", {7}), "8");
  EXPECT_EQ(call(l, "store16", {100}), "52719");
  EXPECT_EQ(call(l, "grow", {1}), "1");
  EXPECT_EQ(call(l, "load", {65536 + 65532}), "0");
  EXPECT_EQ(call(l, "grow", {2}), "-1");  // past the declared maximum of 3
  EXPECT_EQ(call(l, "size"), "2");
}

TEST(WasmExec, MemoryGrowthStopsAtTheStoreLimit) {
  const char* text = R"((module (memory 1)
    (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)))";
  StoreLimits lim{100'000'000, 4 * 65536};
  auto l = load(wat(text), lim);
  EXPECT_EQ(call(l, "grow", {4}), "-1");
  EXPECT_EQ(call(l, "grow", {3}), "1");
  EXPECT_EQ(l.instance->memory_size(), 4u * 65536);

  auto big = load(wat("(module (memory 5))"), lim);
  EXPECT_EQ(big.error, "instantiate: memory minimum size of 5 pages exceeds memory limits");
}

TEST(WasmExec, GrowingALargeMemoryKeepsItsContents) {
  const char* text = R"((module (memory 1)
    (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
    (func (export "poke") (param i32 i64) local.get 0 local.get 1 i64.store)
    (func (export "peek") (param i32) (result i64) local.get 0 i64.load)))";
  auto l = load(wat(text));
  EXPECT_EQ(call(l, "poke", {65528, 0x1122334455667788}), "");
  for (int step = 0; step < 3; ++step) {  // within the first megabyte, past it, and again
    SCOPED_TRACE(step);
    EXPECT_EQ(call(l, "grow", {12}), std::to_string(1 + 12 * step));
    EXPECT_EQ(call(l, "peek", {65528}), std::to_string(0x1122334455667788));
    EXPECT_EQ(call(l, "peek", {std::uint64_t(l.instance->memory_size() - 8)}), "0");
    EXPECT_EQ(call(l, "poke", {std::uint64_t(l.instance->memory_size() - 8), 7}), "");
  }
  EXPECT_EQ(call(l, "peek", {std::uint64_t(l.instance->memory_size() - 8)}), "7");
  EXPECT_EQ(call(l, "peek", {std::uint64_t(l.instance->memory_size() - 7)}), "trap: out of bounds memory access");
}

const char* kBulk = R"((module
  (memory 1)
  (data $d "hello")
  (func (export "fill") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 memory.fill)
  (func (export "copy") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 memory.copy)
  (func (export "init") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 memory.init $d)
  (func (export "drop") data.drop $d)
  (func (export "load") (param i32) (result i64) local.get 0 i64.load)))";

TEST(WasmExec, BulkMemory) {
  auto l = load(wat(kBulk));
  EXPECT_EQ(call(l, "init", {0, 0, 5}), "");
  EXPECT_EQ(call(l, "copy", {1, 0, 5}), "");  // overlapping copy moves like memmove
  EXPECT_EQ(call(l, "load", {0}), std::to_string(0x6F6C6C656868ll));
  EXPECT_EQ(call(l, "fill", {2, 0x7A, 2}), "");
  EXPECT_EQ(call(l, "load", {0}), std::to_string(0x6F6C7A7A6868ll));
  EXPECT_EQ(call(l, "fill", {65536, 0, 0}), "");  // empty at the very end is fine
  EXPECT_EQ(call(l, "fill", {65536, 0, 1}), "trap: out of bounds memory access");
  EXPECT_EQ(call(l, "copy", {0, 65530, 7}), "trap: out of bounds memory access");
  EXPECT_EQ(call(l, "init", {0, 3, 3}), "trap: out of bounds memory access");
  EXPECT_EQ(call(l, "drop"), "");
  EXPECT_EQ(call(l, "init", {0, 0, 0}), "");
  EXPECT_EQ(call(l, "init", {0, 0, 1}), "trap: out of bounds memory access");
}

const char* kTables = R"((module
  (table $t 2 10 funcref)
  (table $e 1 externref)
  (elem $seg func $a $b)
  (func $a (result i32) i32.const 1)
  (func $b (result i32) i32.const 2)
  (func (export "grow") (param i32) (result i32) ref.null func local.get 0 table.grow $t)
  (func (export "size") (result i32) table.size $t)
  (func (export "init") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 table.init $t $seg)
  (func (export "drop") elem.drop $seg)
  (func (export "call") (param i32) (result i32) local.get 0 call_indirect $t (result i32))
  (func (export "fill") (param i32 i32) local.get 0 ref.func $b local.get 1 table.fill $t)
  (func (export "copy") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 table.copy $t $t)
  (func (export "null") (param i32) (result i32) local.get 0 table.get $t ref.is_null)
  (func (export "set_null") (param i32) local.get 0 ref.null func table.set $t)
  (func (export "extern") (result i32) i32.const 0 table.get $e ref.is_null)))";

TEST(WasmExec, TableOperations) {
  auto l = load(wat(kTables));
  EXPECT_EQ(call(l, "null", {0}), "1");
  EXPECT_EQ(call(l, "init", {0, 0, 2}), "");
  EXPECT_EQ(call(l, "call", {1}), "2");
  EXPECT_EQ(call(l, "grow", {3}), "2");
  EXPECT_EQ(call(l, "size"), "5");
  EXPECT_EQ(call(l, "grow", {6}), "-1");  // past the declared maximum of 10
  EXPECT_EQ(call(l, "fill", {2, 3}), "");
  EXPECT_EQ(call(l, "call", {4}), "2");
  EXPECT_EQ(call(l, "copy", {3, 0, 2}), "");
  EXPECT_EQ(call(l, "call", {3}), "1");
  EXPECT_EQ(call(l, "set_null", {3}), "");
  EXPECT_EQ(call(l, "call", {3}), "trap: uninitialized element");
  EXPECT_EQ(call(l, "fill", {4, 2}), "trap: undefined element: out of bounds table access");
  EXPECT_EQ(call(l, "null", {5}), "trap: undefined element: out of bounds table access");
  EXPECT_EQ(call(l, "drop"), "");
  EXPECT_EQ(call(l, "init", {0, 0, 1}), "trap: undefined element: out of bounds table access");
  EXPECT_EQ(call(l, "extern"), "1");
}

TEST(WasmExec, TableLimitsOfTheStore) {
  StoreLimits lim{1'000'000, 64u << 20, 100};
  auto l = load(wat(R"((module (table 10 funcref)
    (func (export "grow") (param i32) (result i32) ref.null func local.get 0 table.grow 0)))"), lim);
  EXPECT_EQ(call(l, "grow", {91}), "-1");
  EXPECT_EQ(call(l, "grow", {90}), "10");
  auto big = load(wat("(module (table 4294967295 funcref))"), lim);
  EXPECT_EQ(big.error, "instantiate: table minimum size of 4294967295 elements exceeds table limits of 100 elements");
}

TEST(WasmExec, GlobalsStartFunctionAndSegmentsAreFreshPerInstance) {
  const char* text = R"((module
    (global $g (mut i32) (i32.const 41))
    (global $h i64 (i64.const 7))
    (func $start global.get $g i32.const 1 i32.add global.set $g)
    (start $start)
    (func (export "bump") (result i32) global.get $g i32.const 1 i32.add global.set $g global.get $g)
    (func (export "h") (result i64) global.get $h)))";
  auto bytes = wat(text);
  for (int round = 0; round < 2; ++round) {
    auto l = load(bytes);
    EXPECT_EQ(call(l, "bump"), "43");
    EXPECT_EQ(call(l, "bump"), "44");
    EXPECT_EQ(call(l, "h"), "7");
  }
}

TEST(WasmExec, InstantiationFailures) {
  struct Fail {
    const char* text;
    const char* want;
  };
  const Fail cases[] = {
      {R"((module (import "env" "log" (func)) (import "env" "mem" (memory 1))))",
       "instantiate: unknown import: `env::log` has not been defined"},
      {R"((module (memory 1) (data (i32.const 65535) "ab")))", "instantiate: wasm trap: out of bounds memory access"},
      {R"((module (table 1 funcref) (func) (elem (i32.const 1) 0 0)))",
       "instantiate: wasm trap: undefined element: out of bounds table access"},
      {R"((module (func unreachable) (start 0)))", "instantiate: wasm trap: wasm `unreachable` instruction executed"},
      {R"((module (func loop br 0 end) (start 0)))", "instantiate: wasm trap: all fuel consumed by WebAssembly"},
  };
  for (const Fail& f : cases) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(load(wat(f.text), {10'000}).error, f.want);
  }
}

TEST(WasmExec, FuelIsOneUnitPerInstruction) {
  // const, const, add, return: four units; block and end are free.
  const char* text = R"((module (func (export "f") (result i32) block i32.const 1 i32.const 2 i32.add return end
    i32.const 0)))";
  auto bytes = wat(text);
  auto enough = load(bytes, {4});
  EXPECT_EQ(call(enough, "f"), "3");
  EXPECT_EQ(enough.instance->fuel_left(), 0u);
  auto short_one = load(bytes, {3});
  EXPECT_EQ(call(short_one, "f"), "trap: all fuel consumed by WebAssembly");

  EXPECT_EQ(run_wat(R"((module (func (export "f") loop br 0 end)))", "f", {}, {1'000'000}),
            "trap: all fuel consumed by WebAssembly");
}

TEST(WasmExec, BulkOperationsPayForTheBytesTheyTouch) {
  const char* text = R"((module (memory 2)
    (func (export "fill") (param i32) i32.const 0 i32.const 0 local.get 0 memory.fill)))";
  auto bytes = wat(text);
  // 5 instruction units plus one per 64 bytes.
  auto l = load(bytes, {5 + 1024});
  EXPECT_EQ(call(l, "fill", {65536}), "");
  auto short_one = load(bytes, {5 + 1023});
  EXPECT_EQ(call(short_one, "fill", {65536}), "trap: all fuel consumed by WebAssembly");
}

TEST(WasmExec, DeepRecursionExhaustsTheStack) {
  EXPECT_EQ(run_wat(R"((module (func $f (export "f") call $f)))", "f"), "trap: call stack exhausted");
  // Frames with many locals run out of value-stack slots before the depth cap.
  std::string locals;
  for (int i = 0; i < 200; ++i) locals += " i64";
  std::string text = "(module (func $f (export \"f\") (local" + locals + ") call $f))";
  EXPECT_EQ(run_wat(text, "f"), "trap: call stack exhausted");
  // A recursion well within the caps succeeds.
  EXPECT_EQ(run_wat(R"((module (func $f (export "f") (param i32) (result i32)
      local.get 0 if (result i32) local.get 0 i32.const 1 i32.sub call $f i32.const 1 i32.add else i32.const 0 end)))",
                    "f", {10'000}),
            "10000");
}

}  // namespace
}  // namespace ov::wasm
