// A client's property bytes (`properties_msgpack` and the like) as the graph
// store reads them: what decodes must write back and read back equal.
#include <cstdint>
#include <cstdlib>

#include "ov/core/value_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = ov::core::decode_value(ov::codec::ByteView(data, size));
  if (!v) return 0;
  auto bytes = ov::core::encode_value(*v);
  if (!bytes) std::abort();
  auto back = ov::core::decode_value(*bytes);
  if (!back || !(*back == *v)) std::abort();
  return 0;
}
