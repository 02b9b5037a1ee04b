// What compile refuses: malformed bytes, modules that break the type rules,
// and features this engine leaves out. Each case names the text the error
// must contain.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace ov::wasm {
namespace {

std::string compile_error(const std::vector<std::uint8_t>& bytes) {
  auto m = Module::compile(bytes);
  return m.ok() ? "compiled" : m.error().message;
}

std::vector<std::uint8_t> raw(std::initializer_list<int> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

TEST(WasmValidate, MalformedBinaries) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* want;
  };
  std::string text = "(module)";
  const Case cases[] = {
      {"empty", {}, "magic header not detected (at offset 0)"},
      {"text format", std::vector<std::uint8_t>(text.begin(), text.end()), "magic header not detected"},
      {"bad version", raw({0, 'a', 's', 'm', 2, 0, 0, 0}), "unknown binary version 2"},
      {"header only", raw({0, 'a', 's', 'm', 1, 0, 0, 0}), "compiled"},
      {"truncated section", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 1, 5, 1, 0x60}),
       "unexpected end of section or function (at offset 10)"},
      {"overlong LEB", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "integer representation too long (at offset 9)"},
      {"LEB too large", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}),
       "integer too large (at offset 9)"},
      {"section out of order", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 3, 1, 0, 1, 1, 0}),
       "unexpected section: out of order or duplicate (at offset 11)"},
      {"unknown section", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 14, 0}), "malformed section id 14"},
      {"section longer than its content", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 1, 2, 0, 0}),
       "section size mismatch (at offset 11)"},
      {"functions without code", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0}),
       "function and code section have inconsistent lengths"},
      {"bad UTF-8 name", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 0, 2, 1, 0xFF}), "malformed UTF-8 encoding"},
      {"huge count", raw({0, 'a', 's', 'm', 1, 0, 0, 0, 1, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "too many types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(compile_error(c.bytes).find(c.want), std::string::npos) << compile_error(c.bytes);
  }
  std::vector<std::uint8_t> big(kMaxModuleBytes + 1, 0);
  EXPECT_EQ(compile_error(big), "module of 33554433 bytes exceeds the limit of 33554432 bytes (at offset 0)");
}

TEST(WasmValidate, TypeRules) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"(module (func (result i32) i64.const 1))", "type mismatch: expected i32, found i64"},
      {"(module (func i32.add drop))", "type mismatch: operand stack underflow"},
      {"(module (func i32.const 1))", "type mismatch: values remaining on stack at end of block"},
      {"(module (func (result i32) block (result i32) end))", "type mismatch: operand stack underflow"},
      {"(module (func local.get 0 drop))", "unknown local 0"},
      {"(module (func global.get 0 drop))", "unknown global 0"},
      {"(module (global i32 (i32.const 0)) (func i32.const 1 global.set 0))", "global is immutable"},
      {"(module (func call 5))", "unknown function 5"},
      {"(module (func br 1))", "unknown label 1"},
      {"(module (func (result i32) i32.const 0 if (result i32) i32.const 1 end))",
       "if without else must have matching param and result types"},
      {"(module (memory 1) (func i32.const 0 i32.load align=8 drop))", "alignment must not be larger than natural"},
      {"(module (func i32.const 0 i32.load drop))", "unknown memory 0"},
      {"(module (func ref.func 0 drop))", "undeclared function reference"},
      {"(module (func (param i32)) (start 0))", "start function must have type [] -> []"},
      {"(module (func (export \"a\")) (func (export \"a\")))", "duplicate export name"},
      {"(module (func (result i32) block (result i32) i32.const 1 br 0 i64.const 2 end))",
       "type mismatch: expected i32, found i64"},
      {"(module (func (param i32) block (result i32) i32.const 1 local.get 0 br_table 0 1 end drop))",
       "br_table labels of different arity"},
      {"(module (func i32.const 0 f32.const 1 i32.const 1 select drop))", "type mismatch: select operands i32 and f32"},
      {"(module (table 1 externref) (func i32.const 0 call_indirect 0))",
       "call_indirect on a non-funcref table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = compile_error(fixture::wat(c.text, "--no-check"));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

TEST(WasmValidate, UnreachableCodeIsTypedPolymorphically) {
  const char* ok[] = {
      "(module (func (result i32) unreachable i32.add))",
      "(module (func (result i32) i32.const 0 return i64.const 1 drop))",
      "(module (func (result f64) unreachable select))",
      "(module (func (param i32) (result i32) block (result i32) i32.const 1 local.get 0 br_table 0 0 end))",
  };
  for (const char* t : ok) {
    SCOPED_TRACE(t);
    EXPECT_EQ(compile_error(fixture::wat(t, "--no-check")), "compiled");
  }
  // Typing stays strict for values pushed after the branch.
  EXPECT_NE(compile_error(fixture::wat("(module (func (result i32) unreachable f32.const 1))", "--no-check"))
                .find("type mismatch: expected i32, found f32"),
            std::string::npos);
}

TEST(WasmValidate, LeftOutFeaturesAreNamed) {
  struct Case {
    const char* text;
    const char* flags;
    const char* want;
  };
  const Case cases[] = {
      {"(module (func (result v128) v128.const i32x4 0 0 0 0))", "", "SIMD (the v128 type) is not supported"},
      {"(module (func i32.const 0 i8x16.splat drop))", "", "SIMD is not supported"},
      {"(module (memory 1 1 shared))", "--enable-threads", "threads (shared memory) is not supported"},
      {"(module (memory 1) (func (result i32) i32.const 0 i32.atomic.load))", "--enable-threads",
       "threads (atomic instructions) is not supported"},
      {"(module (tag))", "--enable-exceptions", "exception handling (tag section) is not supported"},
      {"(module (func (export \"f\") return_call 0))", "--enable-tail-call", "tail calls is not supported"},
      {"(module (memory i64 1))", "--enable-memory64", "memory64 (64-bit memory indexes) is not supported"},
      {"(module (memory 1) (memory 1))", "--enable-multi-memory", "multiple memories is not supported"},
      {"(module (memory 1) (memory $b 1) (func i32.const 0 i32.load $b drop))", "--enable-multi-memory",
       "multiple memories is not supported"},
      {"(module (global i32 (i32.add (i32.const 1) (i32.const 2))))", "--enable-extended-const",
       "extended constant expressions is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = compile_error(fixture::wat(c.text, c.flags));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace ov::wasm
