// Every type declared in the planner's definitions round-trips through the engine (named and
// compact forms, direct and buffered reads, JSON).
#include <gtest/gtest.h>

#include "ov/codec/roundtrip_check.hpp"
#include "ov/plan/plan_model.hpp"

TEST(PlanRecordsRoundTrip, EveryDeclaredType) {
  ov::codec::testing::check_every_type(ov::plan::kAllTypes, ov::plan::kAllTypesCount);
}
