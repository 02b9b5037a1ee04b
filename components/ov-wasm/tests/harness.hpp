// Compile, instantiate and call in one step, with results as text: integers
// in signed decimal, floats in shortest form ("nan"/"-nan" by sign bit), a
// trap as "trap: {description}" and any other failure as "error: {text}".
#pragma once

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/wasm/engine.hpp"
#include "wat.hpp"

namespace ov::wasm::fixture {

inline std::string show(ValType t, std::uint64_t v) {
  switch (t) {
    case ValType::I32: return std::to_string(std::int32_t(std::uint32_t(v)));
    case ValType::I64: return std::to_string(std::int64_t(v));
    case ValType::F32: {
      float f = std::bit_cast<float>(std::uint32_t(v));
      if (std::isnan(f)) return std::signbit(f) ? "-nan" : "nan";
      return fmt::format("{}", f);
    }
    case ValType::F64: {
      double d = std::bit_cast<double>(v);
      if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
      return fmt::format("{}", d);
    }
    default: return v ? "ref" : "null";
  }
}

struct Loaded {
  std::shared_ptr<const Module> module;
  std::unique_ptr<Instance> instance;
  std::string error;  // compile or instantiate failure
};

inline Loaded load(const std::vector<std::uint8_t>& bytes, StoreLimits limits = {100'000'000}) {
  Loaded l;
  auto m = Module::compile(bytes);
  if (!m.ok()) {
    l.error = "compile: " + m.error().message;
    return l;
  }
  l.module = *m;
  auto i = Instance::instantiate(l.module, limits);
  if (!i.ok()) {
    l.error = "instantiate: " + i.error().message;
    return l;
  }
  l.instance = std::move(*i);
  return l;
}

// Calls export `name`; results joined by spaces.
inline std::string call(Loaded& l, std::string_view name, std::vector<std::uint64_t> args = {}) {
  if (!l.instance) return l.error;
  const Export* e = l.module->find_export(name);
  if (!e || e->kind != ExternKind::Func) return "error: no export " + std::string(name);
  auto r = l.instance->call(e->index, args);
  if (r.error) return r.error->trap != Trap::None ? std::string("trap: ") + trap_description(r.error->trap)
                                                  : "error: " + r.error->message;
  const FuncType& t = l.module->func_type(e->index);
  std::string out;
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    if (i) out += ' ';
    out += show(t.results[i], r.values[i]);
  }
  return out;
}

inline std::string run_wat(std::string_view text, std::string_view name, std::vector<std::uint64_t> args = {},
                           StoreLimits limits = {100'000'000}) {
  auto l = load(wat(text), limits);
  return call(l, name, std::move(args));
}

}  // namespace ov::wasm::fixture
