// Every type declared in the finance definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/compute/finance/records.hpp"

TEST(FinanceRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::compute::finance::kAllTypes, ov::compute::finance::kAllTypesCount);
}
