// Every type declared in the job store's definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/jobs/job_records.hpp"

TEST(JobsRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::jobs::kAllTypes, ov::jobs::kAllTypesCount);
}
