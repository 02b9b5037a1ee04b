// Instantiation (limits, globals, segments, start function) and the public
// Module and Instance wrappers.
#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include <fmt/format.h>

#include "compiled.hpp"
#include "instance_state.hpp"

namespace ov::wasm {

// ---- Module ----

Module::Module(std::unique_ptr<CompiledModule> impl) : impl_(std::move(impl)) {}
Module::~Module() = default;

ov::Result<std::shared_ptr<const Module>> Module::compile(std::span<const std::uint8_t> bytes) {
  auto c = compile_module(bytes.data(), bytes.size());
  if (!c.ok()) return std::move(c).error();
  return std::shared_ptr<const Module>(std::make_shared<Module>(std::move(c).value()));
}

const std::vector<Import>& Module::imports() const { return impl_->imports; }
const std::vector<Export>& Module::exports() const { return impl_->exports; }

const Export* Module::find_export(std::string_view name) const {
  for (const auto& e : impl_->exports)
    if (e.name == name) return &e;
  return nullptr;
}

const FuncType& Module::func_type(std::uint32_t index) const { return impl_->types[impl_->funcs.at(index).type]; }

std::size_t Module::footprint() const {
  std::size_t n = sizeof(CompiledModule) + impl_->code.size() * sizeof(Instr) + impl_->funcs.size() * sizeof(FuncInfo);
  for (const auto& d : impl_->datas) n += d.bytes.size();
  for (const auto& e : impl_->elems) n += e.items.size() * sizeof(ConstExpr);
  for (const auto& t : impl_->types) n += (t.params.size() + t.results.size()) + sizeof(FuncType);
  return n;
}

const char* trap_description(Trap t) {
  switch (t) {
    case Trap::None: return "no trap";
    case Trap::StackExhausted: return "call stack exhausted";
    case Trap::MemoryOutOfBounds: return "out of bounds memory access";
    case Trap::TableOutOfBounds: return "undefined element: out of bounds table access";
    case Trap::UninitializedElement: return "uninitialized element";
    case Trap::IndirectCallTypeMismatch: return "indirect call type mismatch";
    case Trap::IntegerOverflow: return "integer overflow";
    case Trap::IntegerDivideByZero: return "integer divide by zero";
    case Trap::InvalidConversion: return "invalid conversion to integer";
    case Trap::Unreachable: return "wasm `unreachable` instruction executed";
    case Trap::OutOfFuel: return "all fuel consumed by WebAssembly";
  }
  return "unknown trap";
}

namespace {

std::string trap_message(Trap t) { return fmt::format("wasm trap: {}", trap_description(t)); }

}  // namespace

// ---- InstanceState ----

InstanceState::InstanceState(const CompiledModule& module, const StoreLimits& limits) : m(module) {
  fuel = std::int64_t(std::min<std::uint64_t>(limits.fuel, INT64_MAX));
}

InstanceState::~InstanceState() {
  if (mem_mapped)
    munmap(mem, mem_capacity);
  else
    std::free(mem);
}

// Small memories live on the heap, where setting one up costs little; one
// that grows past kHeapMemoryBytes moves once into a mapping of its largest
// size, after which growing is a size change (the untouched pages past the
// current size are zero).
bool InstanceState::init_memory(std::uint64_t bytes) {
  if (bytes <= kHeapMemoryBytes) {
    mem = static_cast<std::uint8_t*>(std::calloc(std::max<std::uint64_t>(bytes, 1), 1));
    mem_capacity = bytes;
  } else if (!map_memory()) {
    return false;
  }
  mem_size = bytes;
  return mem != nullptr;
}

bool InstanceState::map_memory() {
  std::uint64_t reserve = std::max<std::uint64_t>(mem_max_pages * kPageBytes, kPageBytes);
  void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (mem) {
    std::memcpy(p, mem, mem_size);
    std::free(mem);
  }
  mem = static_cast<std::uint8_t*>(p);
  mem_capacity = reserve;
  mem_mapped = true;
  return true;
}

std::uint32_t InstanceState::memory_grow(std::uint32_t delta) {
  std::uint64_t old_pages = mem_size / kPageBytes;
  if (delta == 0) return std::uint32_t(old_pages);
  if (old_pages + delta > mem_max_pages) return UINT32_MAX;
  std::uint64_t new_size = (old_pages + delta) * kPageBytes;
  if (new_size > mem_capacity) {
    if (new_size <= kHeapMemoryBytes) {
      auto* p = static_cast<std::uint8_t*>(std::realloc(mem, new_size));
      if (!p) return UINT32_MAX;
      std::memset(p + mem_size, 0, new_size - mem_size);
      mem = p;
      mem_capacity = new_size;
    } else if (!map_memory()) {
      return UINT32_MAX;
    }
  }
  mem_size = new_size;
  return std::uint32_t(old_pages);
}

// ---- Instance ----

Instance::Instance(std::shared_ptr<const Module> m, std::unique_ptr<InstanceState> s)
    : module_(std::move(m)), state_(std::move(s)) {}
Instance::~Instance() = default;

ov::Result<std::unique_ptr<Instance>> Instance::instantiate(std::shared_ptr<const Module> module,
                                                            const StoreLimits& limits) {
  const CompiledModule& m = module->compiled();
  if (!m.imports.empty()) {
    const Import& i = m.imports.front();
    return ov::Error(fmt::format("unknown import: `{}::{}` has not been defined", i.module, i.field));
  }
  auto st = std::make_unique<InstanceState>(m, limits);

  if (m.memory) {
    std::uint64_t cap_pages = limits.max_memory_bytes / kPageBytes;
    if (m.memory->min > cap_pages)
      return ov::Error(fmt::format("memory minimum size of {} pages exceeds memory limits", m.memory->min));
    st->mem_max_pages = std::min<std::uint64_t>(m.memory->max.value_or(65'536), cap_pages);
    if (!st->init_memory(m.memory->min * kPageBytes))
      return ov::Error(fmt::format("memory of {} pages could not be allocated", m.memory->min));
  }
  if (m.tables.size() > limits.max_tables)
    return ov::Error(fmt::format("{} tables exceed the limit of {} tables", m.tables.size(), limits.max_tables));
  for (const TableDef& t : m.tables) {
    if (t.limits.min > limits.max_table_elements)
      return ov::Error(fmt::format("table minimum size of {} elements exceeds table limits of {} elements",
                                   t.limits.min, limits.max_table_elements));
    st->tables.emplace_back(t.limits.min, 0);
    st->table_max.push_back(std::min<std::uint64_t>(t.limits.max.value_or(UINT32_MAX), limits.max_table_elements));
  }

  auto eval = [&](const ConstExpr& e) -> std::uint64_t {
    switch (e.kind) {
      case ConstExpr::Value: return e.value;
      case ConstExpr::GlobalGet: return st->globals[e.index];
      case ConstExpr::RefFunc: return std::uint64_t(e.index) + 1;
    }
    return 0;
  };
  st->globals.reserve(m.globals.size());
  for (const GlobalDef& g : m.globals) st->globals.push_back(eval(g.init));

  st->elem_values.resize(m.elems.size());
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& s = m.elems[i];
    if (s.mode != ElemSegment::Passive && s.mode != ElemSegment::Active) continue;  // declarative: dropped
    auto& vals = st->elem_values[i];
    vals.reserve(s.items.size());
    for (const ConstExpr& e : s.items) vals.push_back(eval(e));
  }
  st->data_dropped.assign(m.datas.size(), 0);

  // Active segments are applied in order, then dropped.
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& s = m.elems[i];
    if (s.mode != ElemSegment::Active) continue;
    auto& table = st->tables[s.table];
    std::uint64_t off = std::uint32_t(eval(s.offset));
    auto& vals = st->elem_values[i];
    if (off + vals.size() > table.size()) return ov::Error(trap_message(Trap::TableOutOfBounds));
    std::copy(vals.begin(), vals.end(), table.begin() + std::ptrdiff_t(off));
    vals.clear();
    vals.shrink_to_fit();
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& d = m.datas[i];
    if (!d.active) continue;
    std::uint64_t off = std::uint32_t(eval(d.offset));
    if (off + d.bytes.size() > st->mem_size) return ov::Error(trap_message(Trap::MemoryOutOfBounds));
    if (!d.bytes.empty()) std::memcpy(st->mem + off, d.bytes.data(), d.bytes.size());
    st->data_dropped[i] = 1;
  }

  if (m.start) {
    Trap t = st->invoke(*m.start, {});
    if (t != Trap::None) return ov::Error(trap_message(t));
  }
  return std::unique_ptr<Instance>(new Instance(std::move(module), std::move(st)));
}

Instance::CallResult Instance::call(std::uint32_t func_index, std::span<const std::uint64_t> args) {
  CallResult r;
  const CompiledModule& m = module_->compiled();
  if (func_index >= m.funcs.size()) {
    r.error = CallError{Trap::None, fmt::format("unknown function {}", func_index)};
    return r;
  }
  const FuncInfo& f = m.funcs[func_index];
  if (args.size() != f.nparams) {
    r.error = CallError{Trap::None, fmt::format("expected {} arguments, got {}", f.nparams, args.size())};
    return r;
  }
  Trap t = state_->invoke(func_index, args);
  if (t != Trap::None) {
    r.error = CallError{t, trap_message(t)};
    return r;
  }
  r.values.assign(state_->stack.begin(), state_->stack.begin() + f.nresults);
  return r;
}

bool Instance::has_memory() const { return module_->compiled().memory.has_value(); }
std::uint8_t* Instance::memory_data() { return state_->mem; }
std::uint64_t Instance::memory_size() const { return state_->mem_size; }
std::uint64_t Instance::fuel_left() const { return std::uint64_t(std::max<std::int64_t>(state_->fuel, 0)); }

}  // namespace ov::wasm
