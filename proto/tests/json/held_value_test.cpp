/*
 * Tests HeldValue, which either points at a Json owned elsewhere or owns one itself. Calling
 * release on an rvalue gives back an optional Json, which is empty when nothing is held.
 */
#include "agent_proto/json/held_value.hpp"

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"

namespace agent_proto::json {
namespace {

TEST(HeldValueTest, HoldsNothingByDefault) {
  HeldValue held;
  EXPECT_FALSE(held.has_value());
  EXPECT_EQ(held.get(), nullptr);
  EXPECT_FALSE(std::move(held).release().has_value());
}

TEST(HeldValueTest, BorrowsWithoutCopying) {
  const Json lent = Json::array({1, 2});
  // borrowed keeps the caller's pointer, so get returns the same address. Release yields an equal
  // value and leaves lent unchanged.
  HeldValue held = HeldValue::borrowed(&lent);
  EXPECT_EQ(held.get(), &lent);
  const auto kept = std::move(held).release();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(exact_equal(*kept, lent));
  EXPECT_TRUE(exact_equal(lent, Json::array({1, 2})));
}

TEST(HeldValueTest, BorrowingNullHoldsNothing) {
  // A null pointer gives an empty holder, not one holding a JSON null.
  EXPECT_FALSE(HeldValue::borrowed(nullptr).has_value());
}

TEST(HeldValueTest, OwnsAMadeValueAndHandsItOver) {
  HeldValue held = HeldValue::owned(Json());
  // An owned JSON null still counts as a held value.
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held.get()->is_null());
  const auto kept = std::move(held).release();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->is_null());
  EXPECT_TRUE(exact_equal(*HeldValue::owned(Json(3.0)).get(), Json(3.0)));
}

}  // namespace
}  // namespace agent_proto::json
