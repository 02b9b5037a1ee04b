// Every type declared in the server's stored and reply definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/server/server_records.hpp"

TEST(ServerRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::server::records::kAllTypes, ov::server::records::kAllTypesCount);
}
