// JSON text parsing and writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ov/codec/json.hpp"

using namespace ov::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (j) {
    std::string t = to_json_text(*j);
    auto j2 = parse_json_text(t);
    if (!j2) std::abort();
  }
  return 0;
}
