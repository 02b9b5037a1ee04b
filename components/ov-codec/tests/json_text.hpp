// A JSON-like value type the engine does not know: compact JSON text. It
// reaches the engine only through its bridge.
#pragma once

#include <string>

#include "ov/codec/json.hpp"
#include "ov/codec/schema.hpp"

namespace ov::codec::bridgedefs {

struct JsonText {
  std::string text = "null";
};

inline constexpr JsonBridge kJsonTextBridge{
    [](const void* p) -> Json {
      auto j = parse_json_text(static_cast<const JsonText*>(p)->text);
      return j ? *j : Json();
    },
    [](Json&& j, void* p) { static_cast<JsonText*>(p)->text = to_json_text(j); },
};

}  // namespace ov::codec::bridgedefs
