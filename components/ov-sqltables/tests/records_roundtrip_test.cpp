// Every type declared in the SQL catalogue's definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/sqltables/catalog_records.hpp"

TEST(CatalogRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::sqltables::kAllTypes, ov::sqltables::kAllTypesCount);
}
