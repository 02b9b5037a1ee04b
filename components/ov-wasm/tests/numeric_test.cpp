// Integer and float semantics at their edges: each case is one folded
// expression and its exact result or trap. "nan*" accepts a NaN of either
// sign, where the format leaves the sign of a produced NaN open.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace ov::wasm {
namespace {

struct Case {
  const char* type;
  const char* expr;
  const char* want;
};

const Case kCases[] = {
    // division and remainder
    {"i32", "(i32.div_s (i32.const 7) (i32.const -2))", "-3"},
    {"i32", "(i32.div_s (i32.const -7) (i32.const 2))", "-3"},
    {"i32", "(i32.div_s (i32.const 1) (i32.const 0))", "trap: integer divide by zero"},
    {"i32", "(i32.div_s (i32.const -2147483648) (i32.const -1))", "trap: integer overflow"},
    {"i32", "(i32.div_u (i32.const -1) (i32.const 2))", "2147483647"},
    {"i32", "(i32.div_u (i32.const 1) (i32.const 0))", "trap: integer divide by zero"},
    {"i32", "(i32.rem_s (i32.const -7) (i32.const 2))", "-1"},
    {"i32", "(i32.rem_s (i32.const 7) (i32.const -2))", "1"},
    {"i32", "(i32.rem_s (i32.const -2147483648) (i32.const -1))", "0"},
    {"i32", "(i32.rem_s (i32.const 1) (i32.const 0))", "trap: integer divide by zero"},
    {"i32", "(i32.rem_u (i32.const -1) (i32.const 3))", "0"},
    {"i32", "(i32.rem_u (i32.const 1) (i32.const 0))", "trap: integer divide by zero"},
    {"i64", "(i64.div_s (i64.const -9223372036854775808) (i64.const -1))", "trap: integer overflow"},
    {"i64", "(i64.div_s (i64.const 7) (i64.const 0))", "trap: integer divide by zero"},
    {"i64", "(i64.div_u (i64.const -1) (i64.const 2))", "9223372036854775807"},
    {"i64", "(i64.rem_s (i64.const -9223372036854775808) (i64.const -1))", "0"},
    {"i64", "(i64.rem_s (i64.const -7) (i64.const 3))", "-1"},
    {"i64", "(i64.rem_u (i64.const -1) (i64.const 10))", "5"},
    {"i64", "(i64.rem_u (i64.const 1) (i64.const 0))", "trap: integer divide by zero"},
    // wrapping arithmetic
    {"i32", "(i32.add (i32.const 2147483647) (i32.const 1))", "-2147483648"},
    {"i32", "(i32.mul (i32.const 65536) (i32.const 65536))", "0"},
    {"i32", "(i32.sub (i32.const 0) (i32.const -2147483648))", "-2147483648"},
    {"i64", "(i64.mul (i64.const 4294967296) (i64.const 4294967296))", "0"},
    // shifts and rotations take the count modulo the width
    {"i32", "(i32.shl (i32.const 1) (i32.const 33))", "2"},
    {"i32", "(i32.shr_s (i32.const -8) (i32.const 1))", "-4"},
    {"i32", "(i32.shr_u (i32.const -8) (i32.const 1))", "2147483644"},
    {"i32", "(i32.shr_s (i32.const -1) (i32.const 32))", "-1"},
    {"i32", "(i32.rotl (i32.const 0x80000001) (i32.const 1))", "3"},
    {"i32", "(i32.rotr (i32.const 1) (i32.const 1))", "-2147483648"},
    {"i32", "(i32.rotl (i32.const 0x12345678) (i32.const 36))", "591751041"},
    {"i64", "(i64.shl (i64.const 1) (i64.const 65))", "2"},
    {"i64", "(i64.shr_s (i64.const -1) (i64.const 63))", "-1"},
    {"i64", "(i64.shr_u (i64.const -1) (i64.const 63))", "1"},
    {"i64", "(i64.rotl (i64.const 1) (i64.const 63))", "-9223372036854775808"},
    {"i64", "(i64.rotr (i64.const 1) (i64.const 65))", "-9223372036854775808"},
    // bit counts
    {"i32", "(i32.clz (i32.const 0))", "32"},
    {"i32", "(i32.clz (i32.const 1))", "31"},
    {"i32", "(i32.ctz (i32.const 0))", "32"},
    {"i32", "(i32.ctz (i32.const 0x80000000))", "31"},
    {"i32", "(i32.popcnt (i32.const -1))", "32"},
    {"i64", "(i64.clz (i64.const 0))", "64"},
    {"i64", "(i64.ctz (i64.const 0))", "64"},
    {"i64", "(i64.popcnt (i64.const 0x5555555555555555))", "32"},
    // comparisons
    {"i32", "(i32.gt_u (i32.const -1) (i32.const 1))", "1"},
    {"i32", "(i32.gt_s (i32.const -1) (i32.const 1))", "0"},
    {"i32", "(i64.lt_s (i64.const -1) (i64.const 0))", "1"},
    {"i32", "(i64.lt_u (i64.const -1) (i64.const 0))", "0"},
    {"i32", "(i64.eqz (i64.const 0x100000000))", "0"},
    {"i32", "(f32.eq (f32.const nan) (f32.const nan))", "0"},
    {"i32", "(f64.ne (f64.const nan) (f64.const nan))", "1"},
    {"i32", "(f32.lt (f32.const -0) (f32.const 0))", "0"},
    {"i32", "(f64.le (f64.const -0) (f64.const 0))", "1"},
    {"i32", "(f64.ge (f64.const nan) (f64.const 1))", "0"},
    // sign extension and width changes
    {"i32", "(i32.extend8_s (i32.const 0x80))", "-128"},
    {"i32", "(i32.extend16_s (i32.const 0x7fff))", "32767"},
    {"i64", "(i64.extend8_s (i64.const 0x17f))", "127"},
    {"i64", "(i64.extend16_s (i64.const 0x8000))", "-32768"},
    {"i64", "(i64.extend32_s (i64.const 0x80000000))", "-2147483648"},
    {"i64", "(i64.extend_i32_s (i32.const -1))", "-1"},
    {"i64", "(i64.extend_i32_u (i32.const -1))", "4294967295"},
    {"i32", "(i32.wrap_i64 (i64.const 0x100000005))", "5"},
    // trapping float-to-int conversions at their edges
    {"i32", "(i32.trunc_f32_s (f32.const -2147483648))", "-2147483648"},
    {"i32", "(i32.trunc_f32_s (f32.const 2147483648))", "trap: invalid conversion to integer"},
    {"i32", "(i32.trunc_f32_s (f32.const nan))", "trap: invalid conversion to integer"},
    {"i32", "(i32.trunc_f32_u (f32.const -0.9))", "0"},
    {"i32", "(i32.trunc_f32_u (f32.const -1))", "trap: invalid conversion to integer"},
    {"i32", "(i32.trunc_f64_s (f64.const -2147483648.9))", "-2147483648"},
    {"i32", "(i32.trunc_f64_s (f64.const -2147483649))", "trap: invalid conversion to integer"},
    {"i32", "(i32.trunc_f64_s (f64.const 2147483647.9))", "2147483647"},
    {"i32", "(i32.trunc_f64_u (f64.const 4294967295.9))", "-1"},
    {"i32", "(i32.trunc_f64_u (f64.const 4294967296))", "trap: invalid conversion to integer"},
    {"i64", "(i64.trunc_f64_s (f64.const 9223372036854775807))", "trap: invalid conversion to integer"},
    {"i64", "(i64.trunc_f64_s (f64.const -9223372036854775808))", "-9223372036854775808"},
    {"i64", "(i64.trunc_f32_s (f32.const -inf))", "trap: invalid conversion to integer"},
    {"i64", "(i64.trunc_f32_u (f32.const 18446742974197923840))", "-1099511627776"},
    {"i64", "(i64.trunc_f64_u (f64.const inf))", "trap: invalid conversion to integer"},
    {"i64", "(i64.trunc_f64_u (f64.const -0.5))", "0"},
    // saturating conversions
    {"i32", "(i32.trunc_sat_f32_s (f32.const nan))", "0"},
    {"i32", "(i32.trunc_sat_f32_s (f32.const -inf))", "-2147483648"},
    {"i32", "(i32.trunc_sat_f32_s (f32.const 2147483648))", "2147483647"},
    {"i32", "(i32.trunc_sat_f64_u (f64.const 1e10))", "-1"},
    {"i32", "(i32.trunc_sat_f64_u (f64.const -3))", "0"},
    {"i64", "(i64.trunc_sat_f64_s (f64.const 1e30))", "9223372036854775807"},
    {"i64", "(i64.trunc_sat_f64_s (f64.const -1e30))", "-9223372036854775808"},
    {"i64", "(i64.trunc_sat_f32_u (f32.const -5))", "0"},
    {"i64", "(i64.trunc_sat_f64_u (f64.const nan))", "0"},
    // int-to-float and float width conversions round to nearest
    {"f32", "(f32.convert_i32_u (i32.const -1))", "4294967300"},
    {"f32", "(f32.convert_i32_s (i32.const 16777217))", "16777216"},
    {"f32", "(f32.convert_i64_u (i64.const -1))", "1.8446744e+19"},
    {"f32", "(f32.convert_i64_s (i64.const -9223372036854775808))", "-9.223372e+18"},
    {"f64", "(f64.convert_i64_u (i64.const -1))", "1.8446744073709552e+19"},
    {"f64", "(f64.convert_i64_s (i64.const 9007199254740993))", "9007199254740992"},
    {"f32", "(f32.demote_f64 (f64.const 0x1.fffffffp+127))", "inf"},
    {"f32", "(f32.demote_f64 (f64.const 1e-50))", "0"},
    {"f64", "(f64.promote_f32 (f32.const -0))", "-0"},
    {"i32", "(i32.reinterpret_f32 (f32.const -0))", "-2147483648"},
    {"i64", "(i64.reinterpret_f64 (f64.const 1))", "4607182418800017408"},
    {"f32", "(f32.reinterpret_i32 (i32.const 0xffc00000))", "-nan"},
    // min and max: NaN wins, -0 is below +0
    {"f32", "(f32.min (f32.const 0) (f32.const -0))", "-0"},
    {"f32", "(f32.max (f32.const -0) (f32.const 0))", "0"},
    {"f64", "(f64.min (f64.const -0) (f64.const 0))", "-0"},
    {"f64", "(f64.max (f64.const 0) (f64.const -0))", "0"},
    {"f32", "(f32.min (f32.const nan) (f32.const 1))", "nan*"},
    {"f64", "(f64.max (f64.const 1) (f64.const nan))", "nan*"},
    {"f64", "(f64.min (f64.const -inf) (f64.const 1))", "-inf"},
    // sign operations touch only the sign bit, NaNs included
    {"f32", "(f32.copysign (f32.const 1) (f32.const -0))", "-1"},
    {"f64", "(f64.copysign (f64.const -2) (f64.const nan))", "2"},
    {"f32", "(f32.copysign (f32.const nan) (f32.const -1))", "-nan"},
    {"f32", "(f32.neg (f32.const nan))", "-nan"},
    {"f64", "(f64.abs (f64.const -nan))", "nan"},
    {"f64", "(f64.neg (f64.const 0))", "-0"},
    // arithmetic
    {"f32", "(f32.div (f32.const 1) (f32.const -0))", "-inf"},
    {"f64", "(f64.div (f64.const 0) (f64.const 0))", "nan*"},
    {"f64", "(f64.sqrt (f64.const -1))", "nan*"},
    {"f32", "(f32.sqrt (f32.const -0))", "-0"},
    {"f32", "(f32.add (f32.const 16777216) (f32.const 1))", "16777216"},
    {"f64", "(f64.add (f64.const 0.1) (f64.const 0.2))", "0.30000000000000004"},
    {"f64", "(f64.mul (f64.const 1e308) (f64.const 10))", "inf"},
    {"f32", "(f32.sub (f32.const inf) (f32.const inf))", "nan*"},
    // rounding to integral values
    {"f32", "(f32.nearest (f32.const 2.5))", "2"},
    {"f32", "(f32.nearest (f32.const -0.5))", "-0"},
    {"f64", "(f64.nearest (f64.const 3.5))", "4"},
    {"f64", "(f64.ceil (f64.const -0.5))", "-0"},
    {"f32", "(f32.floor (f32.const -0.5))", "-1"},
    {"f64", "(f64.trunc (f64.const -1.9))", "-1"},
    {"f64", "(f64.floor (f64.const nan))", "nan*"},
};

TEST(WasmNumeric, ResultsAndTrapsMatchTheFormatsSemantics) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    std::string text = fmt::format("(module (func (export \"f\") (result {}) {}))", c.type, c.expr);
    std::string got = fixture::run_wat(text, "f");
    if (std::string_view(c.want) == "nan*")
      EXPECT_TRUE(got == "nan" || got == "-nan") << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

// Operands that arrive through locals and memory take the same paths as
// constants; the fused local-plus-constant form wraps like i32.add.
TEST(WasmNumeric, FusedAddWrapsAndKeepsTheHighBitsClear) {
  const char* text = R"((module
    (func (export "f") (param i32) (result i64)
      local.get 0 i32.const 1 i32.add i64.extend_i32_u)
    (func (export "g") (param i32) (result i64)
      local.get 0 i32.const 2 i32.mul i32.const -1 i32.add i64.extend_i32_u)))";
  auto l = fixture::load(fixture::wat(text));
  EXPECT_EQ(fixture::call(l, "f", {0xFFFFFFFF}), "0");
  EXPECT_EQ(fixture::call(l, "g", {0}), "4294967295");
}

}  // namespace
}  // namespace ov::wasm
