// The internal form a module is translated into once, at compile time.
//
// Every function body becomes a run of fixed-size Instr in one code array.
// The value stack is an array of 64-bit slots: i32 values are kept
// zero-extended, f32/f64 as their bit patterns, references as 0 for null or
// function index + 1. A function's frame starts with its params and locals
// (fp[0..nlocals)), its operand stack follows, and the validator knows the
// operand height at every instruction, so a branch carries exactly how many
// values to keep and how many below them to drop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ov/wasm/engine.hpp"

namespace ov::wasm {

// Internal opcodes. Numeric, load and store instructions keep the values of
// their single-byte binary opcodes; the rest are numbered above 0xFF.
enum Op : std::uint16_t {
  kOpNumericFirst = 0x45,
  kOpNumericLast = 0xC4,
  // 0xFC-prefixed saturating truncations: 0x100 + sub-opcode (0..7).
  kTruncSatFirst = 0x100,
  kMemoryInit = 0x108,
  kDataDrop,
  kMemoryCopy,
  kMemoryFill,
  kTableInit,
  kElemDrop,
  kTableCopy,
  kTableGrow,
  kTableSize,
  kTableFill,
  kUnreachable = 0x200,
  kBr,           // a: target; b: keep | drop << 32
  kBrIf,         // pops the condition, then as kBr
  kBrUnless,     // pops the condition; jumps to a when it is zero
  kJump,         // a: target
  kBrTable,      // a: label count n; n + 1 kBrTarget entries follow (default last)
  kBrTarget,     // a: target; b: keep | drop << 32 (never executed)
  kReturn,       // a: result count
  kCall,         // a: function index
  kCallIndirect, // a: canonical type id; b: table index
  kDrop,
  kSelect,
  kLocalGet,     // a: local index
  kLocalSet,
  kLocalTee,
  kGlobalGet,    // a: global index
  kGlobalSet,
  kTableGet,     // a: table index
  kTableSet,
  kMemorySize,
  kMemoryGrow,
  kConst,        // b: the value
  kRefIsNull,
  // Fused forms the translator emits for common pairs.
  kLocalGetI32AddConst,  // a: local; b: constant (push local + b)
  kI32AddConst,          // b: constant
  kBrIfI32Eqz,           // branch when the popped i32 is zero (br_if after i32.eqz)
  kOpCount
};

struct Instr {
  std::uint16_t op = 0;
  std::uint16_t pad = 0;
  std::uint32_t a = 0;
  std::uint64_t b = 0;
};

inline std::uint64_t pack_keep_drop(std::uint32_t keep, std::uint32_t drop) {
  return std::uint64_t(keep) | (std::uint64_t(drop) << 32);
}

struct FuncInfo {
  std::uint32_t type = 0;        // index into types
  std::uint32_t canon = 0;       // canonical type id (equal types share one)
  std::uint32_t entry = UINT32_MAX;  // first instruction; UINT32_MAX for imports
  std::uint32_t nparams = 0;
  std::uint32_t nlocals = 0;     // params included
  std::uint32_t max_height = 0;  // deepest operand stack of the body
  std::uint32_t nresults = 0;
};

struct Limits {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
};

// A constant expression: one value-producing instruction.
struct ConstExpr {
  enum Kind : std::uint8_t { Value, GlobalGet, RefFunc };
  Kind kind = Value;
  std::uint64_t value = 0;  // Value: raw bits (ref.null is Value 0)
  std::uint32_t index = 0;  // GlobalGet / RefFunc
};

struct TableDef {
  ValType elem = ValType::FuncRef;
  Limits limits;
};

struct GlobalDef {
  ValType type = ValType::I32;
  bool mut = false;
  ConstExpr init;  // unused for imports
};

struct ElemSegment {
  enum Mode : std::uint8_t { Active, Passive, Declarative };
  Mode mode = Passive;
  std::uint32_t table = 0;
  ConstExpr offset;
  ValType type = ValType::FuncRef;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  bool active = false;
  ConstExpr offset;
  std::vector<std::uint8_t> bytes;
};

struct ImportInfo {
  Import name;
  std::uint32_t index = 0;  // index in its kind's space
};

class CompiledModule {
 public:
  std::vector<FuncType> types;
  std::vector<std::uint32_t> canon;  // canonical id per type index
  std::vector<Import> imports;
  std::vector<FuncInfo> funcs;       // imported functions first
  std::uint32_t imported_funcs = 0;
  std::vector<TableDef> tables;      // imported tables first
  std::uint32_t imported_tables = 0;
  std::optional<Limits> memory;
  bool memory_imported = false;
  std::vector<GlobalDef> globals;    // imported globals first
  std::uint32_t imported_globals = 0;
  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<Instr> code;
};

// Decodes, validates and translates; the error names the fault and offset.
ov::Result<std::unique_ptr<CompiledModule>> compile_module(const std::uint8_t* data, std::size_t size);

}  // namespace ov::wasm
