// The unified-query plan and its operators and predicates, read directly (a
// stored plan) and from a buffered tree (a request's params): what decodes
// must write and read back equal.
#include <cstdint>
#include <cstdlib>

#include "ov/codec/value.hpp"
#include "ov/method/method.hpp"

namespace {

template <class T>
void check(ov::codec::ByteView in) {
  if (auto v = ov::codec::from_msgpack<T>(in)) {
    auto bytes = ov::codec::to_msgpack(*v);
    auto back = ov::codec::from_msgpack<T>(bytes);
    if (!back || !(*back == *v)) std::abort();
    (void)ov::codec::to_json_text(ov::codec::json_of(*v));
  }
  ov::codec::Reader r(in);
  auto tree = ov::codec::buffer_msgpack_value(r);
  if (!tree) return;
  T v{};
  if (!ov::codec::decode_buffered(*tree, ov::codec::type_of<T>(), &v, r.budget()).ok()) return;
  auto bytes = ov::codec::to_msgpack(v);
  auto back = ov::codec::from_msgpack<T>(bytes);
  if (!back || !(*back == v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ov::codec::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check<ov::method::Plan>(in); break;
    case 1: check<ov::method::Op>(in); break;
    default: check<ov::method::Pred>(in); break;
  }
  return 0;
}
