#include "ov/text/cancel.hpp"

#include <gtest/gtest.h>

using namespace ov::text;

TEST(CancelRegistry, RegisterCancelUnregister) {
  EXPECT_FALSE(cancel_request(900001));

  auto t = std::make_shared<CancelToken>();
  EXPECT_EQ(register_cancel_token(900001, t), 900001u);
  EXPECT_FALSE(t->cancelled());
  EXPECT_TRUE(cancel_request(900001));
  EXPECT_TRUE(cancel_request(900001));  // stays registered, flag stays 1
  EXPECT_TRUE(t->cancelled());

  unregister_cancel_token(900001);
  EXPECT_FALSE(cancel_request(900001));
  unregister_cancel_token(900001);  // unknown ids are ignored
  EXPECT_EQ(t.use_count(), 1);      // the registry let go of its reference
}

TEST(CancelRegistry, ReplacementCancelsOnlyTheNewToken) {
  auto first = std::make_shared<CancelToken>();
  auto second = std::make_shared<CancelToken>();
  register_cancel_token(900002, first);
  register_cancel_token(900002, second);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_TRUE(cancel_request(900002));
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(second->cancelled());
  unregister_cancel_token(900002);
}
