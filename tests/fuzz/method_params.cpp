// The params of every operation: the first two bytes pick the variant, the
// rest is its params value, read by the direct road and by the buffered
// road. What either decodes must round-trip decode, encode, decode equal.
#include <cstdint>
#include <cstdlib>

#include "ov/codec/value.hpp"
#include "ov/method/method.hpp"

namespace {

void round_trip(const ov::method::Method& m) {
  auto bytes = ov::method::method_msgpack_bytes(m);
  if (bytes.empty()) std::abort();
  auto back = ov::method::method_from_msgpack(bytes);
  if (!back || !(*back == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t index = (std::uint32_t(data[0]) << 8 | data[1]) % ov::method::kMethodCount;
  ov::codec::ByteView params(data + 2, size - 2);
  if (auto m = ov::method::method_from_params(index, params)) round_trip(*m);

  ov::codec::Reader r(params);
  auto tree = ov::codec::buffer_msgpack_value(r);
  if (!tree) return 0;
  const auto& e = *ov::codec::type_of<ov::method::Method>().enm;
  ov::method::Method m;
  if (ov::codec::decode_variant_content_buffered(*tree, e, index, &m, r.budget()).ok()) round_trip(m);
  return 0;
}
