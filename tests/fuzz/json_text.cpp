// JSON text as the HTTP surfaces and the JSON forms of records read it:
// what parses must write and parse back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ov/codec/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = ov::codec::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  auto back = ov::codec::parse_json_text(ov::codec::to_json_text(*j));
  if (!back || !(*back == *j)) std::abort();
  return 0;
}
