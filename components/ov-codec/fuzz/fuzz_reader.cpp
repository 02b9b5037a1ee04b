// The low-level reader entry points: skipping, JSON reading, the params of
// one method variant, and the typed reads.
#include <cstdint>
#include <cstdlib>

#include "ov/codec/engine.hpp"
#include "ov/codec/test_records.hpp"

using namespace ov::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      Reader r(in);
      (void)r.skip();
      break;
    }
    case 1: {
      Reader r(in);
      auto j = read_json(r);
      if (j) {
        Writer w;
        write_json(w, *j);
        Reader r2{ByteView(w.bytes())};
        auto j2 = read_json(r2);
        if (!j2 || !(*j2 == *j)) std::abort();
        (void)to_json_text(*j);
      }
      break;
    }
    case 2: {
      const EnumDesc& e = *type_of<testdefs::Method>().enm;
      Reader r(in);
      testdefs::Method m;
      (void)decode_variant_content(r, e, std::uint32_t(data[0] / 5) % e.nvariants, &m);
      break;
    }
    case 3: {
      Reader r(in);
      while (!r.at_end()) {
        auto h = r.read_head();
        if (!h) break;
        if (h->family == Family::Str || h->family == Family::Bin) {
          if (!r.read_body(h->len)) break;
        }
      }
      break;
    }
    default: {
      Reader r(in, 8);
      (void)r.read_str();
      (void)r.read_bin();
      (void)r.read_f32();
      (void)r.read_int("i32", INT32_MIN, INT32_MAX);
      (void)r.read_array_header();
      (void)r.read_map_header();
      (void)r.skip();
      break;
    }
  }
  return 0;
}
