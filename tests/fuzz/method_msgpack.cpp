// A stored request as log replay reads it (method first or params first, by
// name or index, map or array form): what decodes must write and read back
// equal.
#include <cstdint>
#include <cstdlib>

#include "ov/method/method.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = ov::method::method_from_msgpack(ov::codec::ByteView(data, size));
  if (!m) return 0;
  auto bytes = ov::method::method_msgpack_bytes(*m);
  if (bytes.empty()) std::abort();
  auto back = ov::method::method_from_msgpack(bytes);
  if (!back || !(*back == *m)) std::abort();
  (void)ov::codec::to_json_text(ov::method::method_to_json(*m));
  (void)ov::codec::debug_text(*m);
  return 0;
}
