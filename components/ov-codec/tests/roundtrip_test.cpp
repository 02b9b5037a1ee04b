// Every declared type of the test vocabulary: fill a value, write it named
// and compact, read it back directly and buffered, and check it equals; JSON
// and rendering must be deterministic.
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/codec/test_records.hpp"

TEST(CodecRoundTrip, EveryDeclaredType) {
  using namespace ov::codec::testdefs;
  ov::codec::testing::check_every_type(kAllTypes, kAllTypesCount);
}
