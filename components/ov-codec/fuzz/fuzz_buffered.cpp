// Buffering arbitrary bytes into a value tree, then reading every declared
// test type from it by the buffered rules.
#include <cstdint>
#include <cstdlib>

#include "ov/codec/engine.hpp"
#include "ov/codec/test_records.hpp"

using namespace ov::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const TypeDesc& t = *testdefs::kAllTypes[data[0] % testdefs::kAllTypesCount];
  Reader r(ByteView(data + 1, size - 1));
  auto val = buffer_msgpack_value(r);
  if (!val) return 0;
  void* v = t.create();
  if (decode_buffered(std::move(*val), t, v).ok()) {
    Writer w;
    encode(w, t, v, true);
    (void)render(t, v, true);
  }
  t.destroy(v);
  return 0;
}
