// Every type declared in the stores' definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/stores/store_records.hpp"

TEST(StoresRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::stores::kAllTypes, ov::stores::kAllTypesCount);
}
