// Validation and translation of one function body into the internal form.
#pragma once

#include <optional>
#include <unordered_set>

#include "compiled.hpp"
#include "reader.hpp"

namespace ov::wasm {

struct ModuleView {
  CompiledModule& m;
  const std::optional<std::uint32_t>& data_count;
  const std::unordered_set<std::uint32_t>& declared_refs;
};

// Reads a value type; refuses the types of unsupported features by name.
ValType read_valtype(Reader& r);
[[noreturn]] void unsupported(std::size_t offset, std::string_view feature);

// Validates the body in `body` (locals, then code) of function `func_index`
// and appends its translation to m.code, filling its FuncInfo.
void translate_function(Reader& body, ModuleView& view, std::uint32_t func_index);

}  // namespace ov::wasm
