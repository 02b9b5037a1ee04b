// The user-function registry and one call, step by step.
#include "ov/wasm/udf.hpp"

#include <cstring>

#include <fmt/format.h>

namespace ov::wasm {

std::string UdfError::display() const {
  switch (kind) {
    case Kind::Compile: return "udf compile error: " + message;
    case Kind::Abi: return "udf ABI error: " + message;
    case Kind::Trap: return "udf trapped: " + message;
    case Kind::Output: return "udf output error: " + message;
  }
  return message;
}

namespace {

UdfError err(UdfError::Kind k, std::string m) { return UdfError{k, std::move(m)}; }

// Looks up a function export of the given type; the message on failure.
std::optional<std::string> typed_export(const Module& m, std::string_view name, const FuncType& want,
                                        std::uint32_t& index) {
  const Export* e = m.find_export(name);
  if (!e || e->kind != ExternKind::Func) return fmt::format("failed to find function export `{}`", name);
  if (m.func_type(e->index) != want) return fmt::format("failed to convert function `{}` to given type", name);
  index = e->index;
  return std::nullopt;
}

}  // namespace

UdfRegistry::UdfRegistry(RegistryCaps caps) : caps_(caps) {}

std::optional<UdfError> UdfRegistry::register_module(std::string_view id, std::span<const std::uint8_t> wasm,
                                                     const UdfLimits& limits) {
  auto compiled = Module::compile(wasm);
  if (!compiled.ok()) return err(UdfError::Kind::Compile, compiled.error().message);
  auto entry = std::make_shared<UdfModule>();
  entry->module = std::move(compiled).value();
  entry->limits = limits;
  entry->footprint = entry->module->footprint();

  std::lock_guard g(mu_);
  auto it = map_.find(std::string(id));
  std::size_t replaced = it == map_.end() ? 0 : it->second->footprint;
  if (it == map_.end() && map_.size() >= caps_.max_modules)
    return err(UdfError::Kind::Compile,
               fmt::format("the registry already holds {} modules, its limit; no more can be registered",
                           map_.size()));
  std::size_t total = total_bytes_ - replaced + entry->footprint;
  if (total > caps_.max_compiled_bytes)
    return err(UdfError::Kind::Compile,
               fmt::format("registering {} bytes of compiled module would exceed the registry limit of {} bytes",
                           entry->footprint, caps_.max_compiled_bytes));
  total_bytes_ = total;
  if (it == map_.end())
    map_.emplace(std::string(id), std::move(entry));
  else
    it->second = std::move(entry);
  return std::nullopt;
}

std::variant<std::vector<std::uint8_t>, UdfError> UdfRegistry::run(std::string_view id,
                                                                   std::span<const std::uint8_t> input) const {
  using K = UdfError::Kind;
  std::shared_ptr<const UdfModule> entry;
  {
    std::lock_guard g(mu_);
    auto it = map_.find(std::string(id));
    if (it != map_.end()) entry = it->second;
  }
  if (!entry) return err(K::Abi, fmt::format("no UDF registered under id '{}'", id));
  const UdfLimits& lim = entry->limits;
  if (input.size() > lim.max_input_bytes)
    return err(K::Output, fmt::format("input {} bytes exceeds limit {}", input.size(), lim.max_input_bytes));

  StoreLimits store;
  store.fuel = lim.fuel;
  store.max_memory_bytes = lim.max_memory_bytes;
  store.max_table_elements = caps_.max_table_elements;
  store.max_tables = caps_.max_tables;
  auto inst = Instance::instantiate(entry->module, store);
  if (!inst.ok()) return err(K::Abi, "instantiate (imports denied?): " + inst.error().message);
  Instance& in = **inst;
  const Module& m = *entry->module;

  const Export* mem = m.find_export("memory");
  if (!mem || mem->kind != ExternKind::Memory) return err(K::Abi, "module does not export `memory`");
  std::uint32_t alloc = 0, udf = 0;
  if (auto e = typed_export(m, "alloc", FuncType{{ValType::I32}, {ValType::I32}}, alloc))
    return err(K::Abi, "export `alloc(i32)->i32` missing: " + *e);
  if (auto e = typed_export(m, "udf", FuncType{{ValType::I32, ValType::I32}, {ValType::I64}}, udf))
    return err(K::Abi, "export `udf(i32,i32)->i64` missing: " + *e);

  const std::uint64_t len = input.size();
  std::uint64_t arg = std::uint32_t(len);
  auto a = in.call(alloc, std::span(&arg, 1));
  if (a.error) return err(K::Trap, a.error->message);

  // A negative offset lies out of bounds; an empty input fits at the end.
  std::int64_t off = std::int32_t(std::uint32_t(a.values[0]));
  std::uint64_t size = in.memory_size();
  if (off < 0 || std::uint64_t(off) > size || len > size - std::uint64_t(off))
    return err(K::Output, fmt::format("input write of {} bytes out of bounds: out of bounds memory access", len));
  if (len) std::memcpy(in.memory_data() + off, input.data(), len);

  std::uint64_t args[2] = {std::uint32_t(off), std::uint32_t(len)};
  auto u = in.call(udf, args);
  if (u.error) return err(K::Trap, u.error->message);

  std::uint64_t packed = u.values[0];
  std::uint64_t out_len = packed & 0xFFFF'FFFFu;
  std::uint64_t out_off = packed >> 32;
  if (out_len > lim.max_output_bytes)
    return err(K::Output, fmt::format("output {} bytes exceeds limit {}", out_len, lim.max_output_bytes));
  std::uint64_t end = out_off + out_len;
  size = in.memory_size();
  if (end > size)
    return err(K::Output, fmt::format("output region [{}, {}) exceeds guest memory of {} bytes", out_off, end, size));
  const std::uint8_t* p = in.memory_data();
  return std::vector<std::uint8_t>(p + out_off, p + end);
}

}  // namespace ov::wasm
