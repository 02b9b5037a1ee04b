// Every type declared in the shard file's definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/kvs_store/kvs_store_records.hpp"

TEST(ShardFileRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::kvs_store::kAllTypes, ov::kvs_store::kAllTypesCount);
}
