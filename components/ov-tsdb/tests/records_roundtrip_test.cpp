// Every type declared in the series store's definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/tsdb/tsdb_records.hpp"

TEST(TsdbRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::tsdb::kAllTypes, ov::tsdb::kAllTypesCount);
}
