// Direct reading of every declared test type from arbitrary bytes; whatever
// reads back must write and read again to an equal value.
#include <cstdint>
#include <cstdlib>

#include "ov/codec/engine.hpp"
#include "ov/codec/test_records.hpp"

using namespace ov::codec;

namespace {
// An untagged value reads back as the first variant that accepts it, which
// need not be the one it was written from; such types only need to read back.
bool has_untagged(const TypeDesc& t, int depth = 0) {
  if (depth > 8) return false;
  switch (t.kind) {
    case Kind::List: case Kind::Opt: case Kind::Map: case Kind::Array:
      return has_untagged(*t.inner[0], depth + 1);
    case Kind::Tuple:
      for (int i = 0; i < t.arity; ++i)
        if (has_untagged(*t.inner[i], depth + 1)) return true;
      return false;
    case Kind::Record:
      for (std::uint32_t i = 0; i < t.record->nfields; ++i)
        if (has_untagged(*t.record->fields[i].type, depth + 1)) return true;
      return false;
    case Kind::Enum:
      if (t.enm->tagging == Tagging::Untagged) return true;
      for (std::uint32_t i = 0; i < t.enm->nvariants; ++i)
        if (t.enm->variants[i].payload && has_untagged(*t.enm->variants[i].payload, depth + 1))
          return true;
      return false;
    default: return false;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const TypeDesc& t = *testdefs::kAllTypes[data[0] % testdefs::kAllTypesCount];
  ByteView in(data + 1, size - 1);
  void* v = t.create();
  Reader r(in);
  if (decode(r, t, v).ok()) {
    Writer w;
    encode(w, t, v, true);
    void* back = t.create();
    Reader r2{ByteView(w.bytes())};
    if (!decode(r2, t, back).ok()) std::abort();
    if (!has_untagged(t) && !equal(t, v, back)) std::abort();
    (void)render(t, v);
    (void)to_json_text(to_json(t, v));
    t.destroy(back);
  }
  t.destroy(v);
  return 0;
}
