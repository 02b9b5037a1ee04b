// Every type declared in the registry's definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/core/registry_records.hpp"

TEST(RegistryRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::core::registry::kAllTypes, ov::core::registry::kAllTypesCount);
}
