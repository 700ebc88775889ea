#include "agent_runtime/outbound_bus/dedupe_state.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/timestamps.hpp"

namespace agent_runtime::outbound_bus::dedupe_test {
namespace {

using agent_proto::test_support::at;
using agent_proto::time::Timestamp;
using namespace std::chrono_literals;

const ReplayKey kOrders{"t1", "orders.created", "k1"};

// A key is a replay only while its window lasts: the window is half-open, capped at a week, and
// a replay does not extend it.
TEST(DedupeStateTest, AKeyIsAReplayWithinItsWindowOnly) {
  struct Case {
    std::string name;
    std::uint64_t ttl_hours;
    std::chrono::nanoseconds later;
    bool replay;
  };
  const std::vector<Case> cases = {
      {"AtOnce", 24, 0ns, true},
      {"JustBeforeTheEnd", 24, 24h - 1ns, true},
      {"AtTheEnd", 24, 24h, false},
      {"After", 24, 25h, false},
      {"WindowZero", 0, 0ns, false},
      {"AWeekAtMost", 1000, 168h - 1ns, true},
      {"AWeekAtMostEnds", 1000, 168h, false},
      {"LargestSetting", std::numeric_limits<std::uint64_t>::max(), 168h, false},
  };
  const Timestamp now = at("2030-01-01T00:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DedupeState table(10);
    EXPECT_FALSE(table.check_and_record(kOrders, now, c.ttl_hours));
    EXPECT_EQ(table.check_and_record(kOrders, now + c.later, c.ttl_hours), c.replay);
  }
  DedupeState table(10);
  ASSERT_FALSE(table.check_and_record(kOrders, now, 1));
  EXPECT_TRUE(table.check_and_record(kOrders, now + 30min, 1));
  EXPECT_FALSE(table.check_and_record(kOrders, now + 1h, 1)) << "the replay at 30 min extended the window";
}

TEST(DedupeStateTest, TheTenantTheNameAndTheKeyEachTellKeysApart) {
  DedupeState table(10);
  const Timestamp now = at("2030-01-01T00:00:00Z");
  ASSERT_FALSE(table.check_and_record(kOrders, now, 24));
  for (const ReplayKey& other : {ReplayKey{"t2", "orders.created", "k1"}, ReplayKey{"t1", "orders.paid", "k1"},
                                 ReplayKey{"t1", "orders.created", "k2"}, ReplayKey{"", "orders.created", "k1"}}) {
    SCOPED_TRACE(other.tenant_id + "/" + other.name + "/" + other.idempotency_key);
    EXPECT_FALSE(table.check_and_record(other, now, 24));
  }
  EXPECT_TRUE(table.check_and_record(kOrders, now, 24));
  EXPECT_NE(ReplayKeyHash{}(ReplayKey{"ab", "c", "d"}), ReplayKeyHash{}(ReplayKey{"a", "bc", "d"}));
}

// A full table forgets its oldest key; a capacity of 0 holds one key.
TEST(DedupeStateTest, AFullTableForgetsItsOldestKey) {
  const Timestamp now = at("2030-01-01T00:00:00Z");
  DedupeState table(2);
  for (const char* key : {"a", "b", "c"}) ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", key}, now, 24));
  EXPECT_EQ(table.size(), 2U);
  EXPECT_TRUE(table.check_and_record(ReplayKey{"", "e", "c"}, now, 24));
  EXPECT_TRUE(table.check_and_record(ReplayKey{"", "e", "b"}, now, 24));
  EXPECT_FALSE(table.check_and_record(ReplayKey{"", "e", "a"}, now, 24));

  DedupeState one(0);
  ASSERT_FALSE(one.check_and_record(ReplayKey{"", "e", "a"}, now, 24));
  ASSERT_FALSE(one.check_and_record(ReplayKey{"", "e", "b"}, now, 24));
  EXPECT_EQ(one.size(), 1U);
  EXPECT_TRUE(one.check_and_record(ReplayKey{"", "e", "b"}, now, 24));
}

// Expired entries leave before a key is looked up, so they take no room from live ones.
TEST(DedupeStateTest, ExpiredEntriesLeaveFirst) {
  const Timestamp now = at("2030-01-01T00:00:00Z");
  DedupeState table(2);
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "a"}, now, 1));
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "b"}, now + 30min, 1));
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "c"}, now + 1h, 1));
  EXPECT_EQ(table.size(), 2U);
  EXPECT_TRUE(table.check_and_record(ReplayKey{"", "e", "b"}, now + 1h, 1));
  EXPECT_TRUE(table.check_and_record(ReplayKey{"", "e", "c"}, now + 1h, 1));
}

// An entry whose key expired behind a longer-lived entry, and was recorded anew, leaves the table
// later without ending the newer record of its key.
TEST(DedupeStateTest, AnOldEntryDoesNotEndANewerRecordOfItsKey) {
  const Timestamp now = at("2030-01-01T00:00:00Z");
  DedupeState table(3);
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "a"}, now, 5));  // until +5h
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "k"}, now, 1));  // until +1h, behind "a"
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "k"}, now + 2h, 1));  // anew, until +3h
  // Two more keys push out "a" and then "k"'s first entry.
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "x"}, now + 2h, 1));
  ASSERT_FALSE(table.check_and_record(ReplayKey{"", "e", "y"}, now + 2h, 1));
  EXPECT_TRUE(table.check_and_record(ReplayKey{"", "e", "k"}, now + 2h, 1));
}

TEST(DedupeStateTest, LaterBySaturatesAtTheLastInstant) {
  EXPECT_EQ(later_by(Timestamp::max() - 1h, 2h), Timestamp::max());
  EXPECT_EQ(later_by(at("2030-01-01T00:00:00Z"), 1h), at("2030-01-01T01:00:00Z"));
  EXPECT_EQ(replay_window(std::numeric_limits<std::uint64_t>::max()), std::chrono::hours(168));
}

}  // namespace
}  // namespace agent_runtime::outbound_bus::dedupe_test
