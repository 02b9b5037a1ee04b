// Every params record: filled with varied data, written in the named form,
// read back by name and by index, and compared; also the JSON name.
#include <gtest/gtest.h>

#include <string>

#include "ov/codec/roundtrip_check.hpp"
#include "test_util.hpp"

using namespace ov::codec;
using namespace ov::method;
using ov::codec::testing::fill;

namespace {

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
