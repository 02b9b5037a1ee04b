// Every type declared in the request vocabulary round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/method/records.hpp"

TEST(MethodRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::method::kAllTypes, ov::method::kAllTypesCount);
}
