// An instance's runtime state and the interpreter entry. One thread at a time.
#pragma once

#include <cstdlib>
#include <vector>

#include "compiled.hpp"

namespace ov::wasm {

class InstanceState {
 public:
  InstanceState(const CompiledModule& m, const StoreLimits& limits);
  ~InstanceState();
  InstanceState(const InstanceState&) = delete;
  InstanceState& operator=(const InstanceState&) = delete;

  // Runs function `func` with `args`; on success its results are in
  // stack[0..nresults). Returns the trap, or Trap::None.
  Trap invoke(std::uint32_t func, std::span<const std::uint64_t> args);

  // Sets up memory of `bytes` (mem_max_pages set first); false on failure.
  bool init_memory(std::uint64_t bytes);
  // Grows memory by `delta` pages; the old size in pages, or -1 as u32.
  std::uint32_t memory_grow(std::uint32_t delta);

  const CompiledModule& m;
  std::int64_t fuel = 0;

  std::uint8_t* mem = nullptr;  // mem_size bytes in use of mem_capacity
  std::uint64_t mem_size = 0;
  std::uint64_t mem_capacity = 0;
  bool mem_mapped = false;      // a mapping of the largest size, else the heap
  std::uint64_t mem_max_pages = 0;

  std::vector<std::vector<std::uint64_t>> tables;
  std::vector<std::uint64_t> table_max;
  std::vector<std::uint64_t> globals;
  std::vector<std::vector<std::uint64_t>> elem_values;  // evaluated items; emptied by elem.drop
  std::vector<std::uint8_t> data_dropped;

  std::vector<std::uint64_t> stack;

 private:
  struct Frame {
    const Instr* ret_pc;
    std::size_t fp;
  };
  std::vector<Frame> frames_;

  static constexpr std::uint64_t kHeapMemoryBytes = 1u << 20;
  bool map_memory();
};

}  // namespace ov::wasm
