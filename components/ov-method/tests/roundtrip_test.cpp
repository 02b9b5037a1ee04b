// Every params record: filled with varied data, written in the named form,
// read back by name and by index, and compared; also the JSON name.
#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"

using namespace ov::codec;
using namespace ov::method;

namespace {

void fill(const TypeDesc& t, void* v, unsigned seed, int depth) {
  switch (t.kind) {
    case Kind::Str: *static_cast<std::string*>(v) = "s" + std::to_string(seed) + "\xc3\xa9"; break;
    case Kind::Bytes: *static_cast<Bytes*>(v) = {std::uint8_t(seed), 0x80, 0xff}; break;
    case Kind::Bool: *static_cast<bool*>(v) = seed % 2; break;
    case Kind::U8: *static_cast<std::uint8_t*>(v) = std::uint8_t(200 + seed); break;
    case Kind::U16: *static_cast<std::uint16_t*>(v) = std::uint16_t(60000 + seed); break;
    case Kind::U32: *static_cast<std::uint32_t*>(v) = 4000000000u + seed; break;
    case Kind::U64: case Kind::Usize: *static_cast<std::uint64_t*>(v) = ~0ull - seed; break;
    case Kind::I32: *static_cast<std::int32_t*>(v) = seed % 2 ? -2000000000 - int(seed) : int(seed); break;
    case Kind::I64: *static_cast<std::int64_t*>(v) = seed % 2 ? INT64_MIN + seed : -1; break;
    case Kind::F32: *static_cast<float*>(v) = 0.1f * float(seed + 1); break;
    case Kind::F64: *static_cast<double*>(v) = seed % 2 ? -2.0 : 1e300 / (seed + 1); break;
    case Kind::Json: {
      Json::Object o;
      o["n"] = Json::integer(-5);
      o["a"] = Json::array({Json::number(1.5), Json::uint(seed), Json::string("x"), Json()});
      *static_cast<Json*>(v) = Json::object(std::move(o));
      break;
    }
    case Kind::List: {
      unsigned n = depth > 4 ? 0 : 1 + seed % 3;
      for (unsigned i = 0; i < n; ++i) fill(*t.inner[0], t.list->push(v), seed + i, depth + 1);
      break;
    }
    case Kind::Opt:
      if (seed % 2) fill(*t.inner[0], t.opt->emplace(v), seed, depth + 1);
      else t.opt->reset(v);
      break;
    case Kind::Tuple:
      for (int i = 0; i < t.arity; ++i) fill(*t.inner[i], t.tuple->mut_at(v, i), seed + i, depth + 1);
      break;
    case Kind::Array:
      for (std::uint32_t i = 0; i < t.length; ++i) fill(*t.inner[0], t.array->mut_at(v, i), seed + i, depth + 1);
      break;
    case Kind::Map:
      fill(*t.inner[0], t.map->slot(v, "b" + std::to_string(seed)), seed, depth + 1);
      fill(*t.inner[0], t.map->slot(v, "a"), seed + 1, depth + 1);
      break;
    case Kind::Record:
      for (std::uint32_t i = 0; i < t.record->nfields; ++i) {
        const FieldDesc& f = t.record->fields[i];
        fill(*f.type, f.get(v), seed + i, depth + 1);
      }
      break;
    case Kind::Enum: {
      const EnumDesc& e = *t.enm;
      std::uint32_t i = depth > 4 ? 0 : seed % e.nvariants;
      void* p = e.emplace(v, i);
      const VariantDesc& vd = e.variants[i];
      if (vd.shape != Shape::Unit) fill(*vd.payload, p, seed + 1, depth + 1);
      break;
    }
  }
}

// The params value: the bytes after the "params" key of the whole form.
Bytes params_bytes(const Bytes& whole) {
  const Bytes key = ovm_test::B(R"(A6 "params")");
  auto it = std::search(whole.begin(), whole.end(), key.begin(), key.end());
  return it == whole.end() ? Bytes{} : Bytes(it + key.size(), whole.end());
}

void check_round_trip(const Method& m, const std::string& what) {
  std::uint32_t i = m.index();
  Bytes whole = method_msgpack_bytes(m);
  ASSERT_FALSE(whole.empty()) << what;
  auto back = method_from_msgpack(whole);
  ASSERT_TRUE(back) << what << ": " << back.error().message;
  EXPECT_TRUE(*back == m) << what;
  EXPECT_EQ(method_msgpack_bytes(*back), whole) << what;

  auto by_index = method_from_params(i, params_bytes(whole));
  ASSERT_TRUE(by_index) << what << ": " << by_index.error().message;
  EXPECT_TRUE(*by_index == m) << what;
  EXPECT_EQ(method_name(m), method_name(i)) << what;
}

TEST(MethodRoundTrip, EveryParamsRecord) {
  const EnumDesc& e = *type_of<Method>().enm;
  int records = 0;
  for (std::uint32_t i = 0; i < kMethodCount; ++i) {
    if (e.variants[i].shape == Shape::Unit) continue;
    ++records;
    std::string name(method_name(i));
    const TypeDesc& rec = *e.variants[i].payload;
    ASSERT_EQ(rec.kind, Kind::Record) << name;
    EXPECT_EQ(rec.record->name, name + "Params");
    for (unsigned seed : {0u, 1u, 2u}) {
      Method m;
      fill(rec, e.emplace(&m, i), seed, 0);
      check_round_trip(m, name + " seed " + std::to_string(seed));
    }
    Method plain;  // every field at its initial value
    e.emplace(&plain, i);
    check_round_trip(plain, name + " default");
  }
  EXPECT_EQ(records, 318);
}

TEST(MethodRoundTrip, UnitMethods) {
  const EnumDesc& e = *type_of<Method>().enm;
  for (std::uint32_t i = 0; i < kMethodCount; ++i) {
    if (e.variants[i].shape != Shape::Unit) continue;
    Method m;
    e.emplace(&m, i);
    Bytes whole = method_msgpack_bytes(m);
    std::string n(method_name(i));
    EXPECT_EQ(whole.size(), 9 + n.size()) << n;
    auto back = method_from_msgpack(whole);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->index(), i);
    Json j = method_to_json(m);
    EXPECT_EQ(j.as_object().size(), 1u) << n;
    EXPECT_EQ(method_name(m), n);
  }
}

}  // namespace
