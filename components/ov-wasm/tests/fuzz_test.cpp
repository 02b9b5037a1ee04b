// Bounded robustness runs over the decoder, validator and interpreter: every
// truncation of valid modules, and seeded random mutations of them, compiled
// and (when valid) run on a small budget. Meant to run under the
// AddressSanitizer build too; here it checks that each failure is a clean
// error whose offset lies inside the input.
#include <random>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace ov::wasm {
namespace {

const char* kSeeds[] = {
    R"((module
      (type $t (func (param i32) (result i32)))
      (memory 1 2)
      (table 4 funcref)
      (global $g (mut i64) (i64.const 5))
      (elem (i32.const 0) $f $g2)
      (data (i32.const 16) "seed data")
      (data $p "passive")
      (func $f (type $t) local.get 0 i32.const 3 i32.mul)
      (func $g2 (type $t) (local f64)
        local.get 0 f64.convert_i32_s f64.const 1.5 f64.mul local.tee 1 i32.trunc_sat_f64_s
        block (param i32) (result i32) i32.const 2 i32.rem_u end)
      (func (export "main") (param i32) (result i32) (local i32)
        block $out
          loop $l
            local.get 1 local.get 0 i32.ge_u br_if $out
            local.get 1 local.get 1 i32.const 1 i32.and call_indirect (type $t)
            global.get $g i32.wrap_i64 i32.add local.set 1
            local.get 1 i32.const 7 i32.and
            br_table 0 1 0 1 0 1 0 1
          end
        end
        i32.const 0 i32.const 0 i32.const 7 memory.init $p
        i32.const 32 i32.const 16 i32.const 9 memory.copy
        local.get 1 i32.load8_u offset=16 memory.size i32.add)
      (func (export "f64") (param f64 f64) (result f64 i32)
        local.get 0 local.get 1 f64.min local.get 0 local.get 1 f64.ne)))",
    R"((module
      (memory (export "memory") 1)
      (global $bump (mut i32) (i32.const 1024))
      (func (export "alloc") (param i32) (result i32) (local i32)
        global.get $bump local.tee 1 local.get 0 i32.add global.set $bump local.get 1)
      (func (export "udf") (param i32 i32) (result i64) (local i32)
        block $done loop $next
          local.get 2 local.get 1 i32.ge_u br_if $done
          local.get 0 local.get 2 i32.add local.tee 2
          local.get 0 i32.sub drop
          local.get 2 i32.const 1 i32.add local.set 2
          br $next end end
        local.get 0 i64.extend_i32_u i64.const 32 i64.shl local.get 1 i64.extend_i32_u i64.or)
      (func $rec (export "rec") (param i64) (result i64)
        local.get 0 i64.eqz if (result i64) i64.const 1 else
          local.get 0 local.get 0 i64.const 1 i64.sub call $rec i64.mul end)
      (table 2 externref)
      (func (export "tab") (result i32) ref.null extern i32.const 1 table.grow 0 table.size 0 i32.add)))",
};

// Checks a compile error's "(at offset N)" against the input size.
void expect_clean_error(const std::string& msg, std::size_t size) {
  auto at = msg.rfind("(at offset ");
  ASSERT_NE(at, std::string::npos) << msg;
  std::size_t off = std::stoull(msg.substr(at + 11));
  EXPECT_LE(off, size) << msg;
}

void exercise(const std::vector<std::uint8_t>& bytes) {
  auto m = Module::compile(bytes);
  if (!m.ok()) {
    expect_clean_error(m.error().message, bytes.size());
    return;
  }
  StoreLimits lim{20'000, 1u << 20, 1'000};
  auto inst = Instance::instantiate(*m, lim);
  if (!inst.ok()) return;
  for (const Export& e : (*m)->exports()) {
    if (e.kind != ExternKind::Func) continue;
    std::vector<std::uint64_t> args((*m)->func_type(e.index).params.size(), 3);
    (void)(*inst)->call(e.index, args);
  }
}

TEST(WasmFuzz, EveryTruncationFailsCleanly) {
  for (const char* text : kSeeds) {
    auto bytes = fixture::wat(text);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
      exercise(cut);
    }
    exercise(bytes);
  }
}

TEST(WasmFuzz, SeededMutationsFailCleanlyOrRun) {
  std::mt19937 rng(0x5eed);
  for (const char* text : kSeeds) {
    const auto seed = fixture::wat(text);
    for (int round = 0; round < 10000; ++round) {
      auto bytes = seed;
      int edits = 1 + int(rng() % 4);
      for (int k = 0; k < edits && !bytes.empty(); ++k) {
        std::size_t pos = rng() % bytes.size();
        switch (rng() % 5) {
          case 0: bytes[pos] = std::uint8_t(rng()); break;
          case 1: bytes[pos] ^= std::uint8_t(1u << (rng() % 8)); break;
          case 2: bytes.insert(bytes.begin() + std::ptrdiff_t(pos), std::uint8_t(rng())); break;
          case 3: bytes.erase(bytes.begin() + std::ptrdiff_t(pos)); break;
          default: {  // interesting values: LEB continuation, ends, big counts
            static const std::uint8_t kVals[] = {0x00, 0x0B, 0x7F, 0x80, 0xFF, 0x40, 0x41, 0x10, 0x11, 0x0C};
            bytes[pos] = kVals[rng() % std::size(kVals)];
          }
        }
      }
      exercise(bytes);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace ov::wasm
