// User functions compiled to WebAssembly: a process-wide registry from a
// client-chosen id to a compiled module, and calls of a registered function
// on a byte string.
//
// Guest interface: a module imports nothing and exports `memory`,
// `alloc(i32)->i32` (receives the input length, returns where the host
// writes the input) and `udf(i32,i32)->i64` (receives the input offset and
// length, returns the output region packed as offset << 32 | length).
//
// Thread-safe. The registry lock is held only to look an id up or to insert
// or replace an entry, never while compiling or running guest code; every
// call runs in a fresh instance on its own reference to the module, so a
// call that started before its id was registered again finishes on the
// module it started with. Both entry points block for as long as compiling
// or running takes: call them off connection threads.
//
// Host caps beyond the per-call limits: at most RegistryCaps::max_modules
// entries and max_compiled_bytes of compiled code and data in all; a
// registration past either is a compile error that says which.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ov/wasm/engine.hpp"

namespace ov::wasm {

struct UdfLimits {
  std::uint64_t fuel = 100'000'000;
  std::uint64_t max_memory_bytes = 64u << 20;
  std::uint64_t max_output_bytes = 16u << 20;
  std::uint64_t max_input_bytes = 16u << 20;
};

struct UdfError {
  enum class Kind { Compile, Abi, Trap, Output };
  Kind kind = Kind::Compile;
  std::string message;
  // "udf compile error: {}", "udf ABI error: {}", "udf trapped: {}" or
  // "udf output error: {}" around the message.
  std::string display() const;
};

// One registered function; never changed after creation.
struct UdfModule {
  std::shared_ptr<const Module> module;
  UdfLimits limits;
  std::size_t footprint = 0;
};

struct RegistryCaps {
  std::size_t max_modules = 1'024;
  std::size_t max_compiled_bytes = std::size_t(512) << 20;
  std::uint32_t max_table_elements = 1u << 20;  // per table of one instance
  std::uint32_t max_tables = 10'000;            // per instance
};

class UdfRegistry {
 public:
  explicit UdfRegistry(RegistryCaps caps = {});

  // Compiles `wasm` and stores it under `id`, replacing an earlier entry.
  // Nothing of the guest interface is checked here. A failure (always kind
  // Compile) leaves the registry unchanged.
  std::optional<UdfError> register_module(std::string_view id, std::span<const std::uint8_t> wasm,
                                          const UdfLimits& limits);

  // Runs the function under `id` on `input` in a fresh instance; the output
  // bytes or the first failure of the call.
  std::variant<std::vector<std::uint8_t>, UdfError> run(std::string_view id,
                                                        std::span<const std::uint8_t> input) const;

 private:
  RegistryCaps caps_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const UdfModule>> map_;  // guarded by mu_
  std::size_t total_bytes_ = 0;                                            // guarded by mu_
};

}  // namespace ov::wasm
