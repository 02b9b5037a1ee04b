#include "server/dispatch/cancel_registry.hpp"

#include <gtest/gtest.h>

namespace {

using ov::server::dispatch::CancelRegistry;
using ov::text::CancelToken;

TEST(CancelRegistry, RegisterCancelRemove) {
  CancelRegistry r;
  EXPECT_FALSE(r.cancel_own(1, std::nullopt));

  auto t = std::make_shared<CancelToken>();
  r.add(1, std::nullopt, t);
  EXPECT_FALSE(t->cancelled());
  EXPECT_TRUE(r.cancel_own(1, std::nullopt));
  EXPECT_TRUE(r.cancel_own(1, std::nullopt));  // stays registered, flag stays set
  EXPECT_TRUE(t->cancelled());

  r.remove(1);
  EXPECT_FALSE(r.cancel_own(1, std::nullopt));
  r.remove(1);                   // unknown ids are ignored
  EXPECT_EQ(t.use_count(), 1);  // the registry let go of its reference
}

TEST(CancelRegistry, ReplacementCancelsOnlyTheNewWork) {
  CancelRegistry r;
  auto first = std::make_shared<CancelToken>();
  auto second = std::make_shared<CancelToken>();
  r.add(2, std::string("alice"), first);
  r.add(2, std::string("bob"), second);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_FALSE(r.cancel_own(2, std::string("alice")));
  EXPECT_TRUE(r.cancel_own(2, std::string("bob")));
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(second->cancelled());
}

}  // namespace
