// A WebAssembly engine: binary decoder, validator, translation to an
// internal form, and an interpreter.
//
// compile() decodes and validates a binary module once and translates every
// function body into a flat instruction array whose branch targets and stack
// adjustments are resolved; nothing is decoded or checked again at call
// time. A compiled Module is immutable and may be shared by any number of
// threads. An Instance is one module's runtime state (memory, table, globals)
// and belongs to one thread at a time.
//
// Accepted: the core binary format plus mutable globals, sign extension,
// non-trapping float-to-int conversions, multi-value, bulk memory, and
// reference types (funcref/externref tables, call_indirect on any table).
// Refused at compile time with a message naming the feature: SIMD, threads
// and atomics, exceptions, tail calls, memory64, several memories.
//
// Fuel: one unit per executed instruction of the internal form. Instructions
// that translate to nothing (nop, block, loop, end, the reinterpretations
// and i64.extend_i32_u) are free, and the fused forms the translator makes of
// common pairs pay for each instruction they stand for. Bulk memory and
// table operations also pay one unit per 64 bytes or per element they touch.
//
// Guest calls never recurse on the host stack: the interpreter keeps its own
// frame and value stacks, both bounded (kMaxCallDepth, kMaxValueStackSlots);
// running out of either is the trap "call stack exhausted".
//
// Host caps (compile errors unless stated):
//   module bytes          kMaxModuleBytes
//   types, functions      kMaxTypes, kMaxFunctions
//   params or results     kMaxFuncArity per function type
//   locals                kMaxLocals per function
//   table elements        StoreLimits::max_table_elements (instantiate error,
//                         and table.grow past it yields -1)
//   memory                StoreLimits::max_memory_bytes (instantiate error,
//                         and memory.grow past it yields -1); the largest
//                         size is reserved as address space at instantiation
//   tables per instance   StoreLimits::max_tables (instantiate error)
//   translated code       kMaxCodeInstrs instructions per module
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::wasm {

inline constexpr std::size_t kMaxModuleBytes = 32u << 20;
inline constexpr std::uint32_t kMaxTypes = 100'000;
inline constexpr std::uint32_t kMaxFunctions = 1'000'000;
inline constexpr std::uint32_t kMaxFuncArity = 1'000;
inline constexpr std::uint32_t kMaxLocals = 50'000;
inline constexpr std::uint32_t kMaxSegments = 100'000;
inline constexpr std::uint32_t kMaxGlobals = 100'000;
inline constexpr std::uint32_t kMaxExports = 100'000;
inline constexpr std::size_t kMaxCodeInstrs = 4u << 20;  // 16 bytes each
inline constexpr std::uint32_t kMaxCallDepth = 20'000;
inline constexpr std::uint32_t kMaxValueStackSlots = 1u << 20;
inline constexpr std::uint32_t kPageBytes = 65'536;

enum class ValType : std::uint8_t { I32, I64, F32, F64, FuncRef, ExternRef };

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

enum class ExternKind : std::uint8_t { Func, Table, Memory, Global };

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

struct Import {
  std::string module;
  std::string field;
  ExternKind kind = ExternKind::Func;
};

class CompiledModule;  // the decoded, validated and translated form (internal)

// A compiled module; immutable, thread-safe to share.
class Module {
 public:
  // Decodes, validates and translates `bytes`. The error is a one-line text
  // naming the fault and its byte offset.
  static ov::Result<std::shared_ptr<const Module>> compile(std::span<const std::uint8_t> bytes);

  const std::vector<Import>& imports() const;
  const std::vector<Export>& exports() const;
  const Export* find_export(std::string_view name) const;
  // Type of function `index` (imports included in the index space).
  const FuncType& func_type(std::uint32_t index) const;
  // Approximate bytes the compiled form holds in memory.
  std::size_t footprint() const;

  const CompiledModule& compiled() const { return *impl_; }
  explicit Module(std::unique_ptr<CompiledModule> impl);
  ~Module();

 private:
  std::unique_ptr<CompiledModule> impl_;
};

enum class Trap : std::uint8_t {
  None,
  StackExhausted,
  MemoryOutOfBounds,
  TableOutOfBounds,
  UninitializedElement,
  IndirectCallTypeMismatch,
  IntegerOverflow,
  IntegerDivideByZero,
  InvalidConversion,
  Unreachable,
  OutOfFuel,
};

// The description of a trap, e.g. "integer divide by zero".
const char* trap_description(Trap t);

struct StoreLimits {
  std::uint64_t fuel = 0;
  std::uint64_t max_memory_bytes = 64u << 20;
  std::uint32_t max_table_elements = 1u << 20;
  std::uint32_t max_tables = 10'000;
};

// A call's failure: a trap, or (trap == None) another fault such as a bad
// argument count. message is "wasm trap: {description}" for traps.
struct CallError {
  Trap trap = Trap::None;
  std::string message;
};

class InstanceState;  // internal

// One instantiation of a module. Not thread-safe: one caller at a time.
class Instance {
 public:
  // Instantiates with no host definitions: any import fails with
  // "unknown import: `{module}::{field}` has not been defined". Runs the
  // start function on the fuel budget.
  static ov::Result<std::unique_ptr<Instance>> instantiate(std::shared_ptr<const Module> module,
                                                           const StoreLimits& limits);
  ~Instance();

  // Calls function `index` with raw argument values (i32 zero-extended, floats
  // as their bit patterns). Returns the raw results.
  struct CallResult {
    std::vector<std::uint64_t> values;
    std::optional<CallError> error;
  };
  CallResult call(std::uint32_t func_index, std::span<const std::uint64_t> args);

  // The instance's linear memory `0`, if any. Valid until the next call.
  bool has_memory() const;
  std::uint8_t* memory_data();
  std::uint64_t memory_size() const;

  std::uint64_t fuel_left() const;
  const Module& module() const { return *module_; }

 private:
  Instance(std::shared_ptr<const Module> m, std::unique_ptr<InstanceState> s);
  std::shared_ptr<const Module> module_;
  std::unique_ptr<InstanceState> state_;
};

}  // namespace ov::wasm
