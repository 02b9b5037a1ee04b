// Every type declared in the belief model's definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/doxal/doxal_records.hpp"

TEST(DoxalRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::doxal::records::kAllTypes, ov::doxal::records::kAllTypesCount);
}
