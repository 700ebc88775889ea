/*
 * Tests NodeEventStamps, which turns clock readings into strictly increasing stamps. A reading
 * later than the last stamp is kept; otherwise the stamp is the last one plus one nanosecond.
 * raise_floor lifts that last value, and next is also called from many threads at once. Each table
 * case also checks that the format_ts texts of successive stamps sort in the same order as the
 * stamps.
 */
#include "sql/dag_runs.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent_storage::sql {
namespace {

using namespace std::chrono;
using agent_proto::time::Timestamp;

// The instant s seconds plus fraction after midnight UTC of the test day; for example, at(7s,
// 120ms) is 00:00:07.120.
constexpr Timestamp at(seconds s, nanoseconds fraction = nanoseconds(0)) {
  return Timestamp(sys_days(year(2025) / March / 4).time_since_epoch() + s + fraction);
}

TEST(NodeEventStampsTest, StampsIncreaseStrictlyAndTheirTextsSortAsTheyDo) {
  struct Case {
    std::string_view name;
    std::vector<Timestamp> readings;
    std::vector<Timestamp> stamps;
  };
  // In ClockCatchingUpIsReadAgain, 6s after 7s gives 7s+1ns, and 7s+5ns is later than that, so it
  // is kept as read. In the last case, 7.999999999s plus one nanosecond carries over to exactly
  // 8s.
  const std::vector<Case> cases = {
      {"ClockAheadKeepsItsReadings", {at(7s), at(7s, 120ms), at(8s)}, {at(7s), at(7s, 120ms), at(8s)}},
      {"ClockStandingStillAddsOneNanosecond", {at(7s), at(7s), at(7s)}, {at(7s), at(7s, 1ns), at(7s, 2ns)}},
      {"ClockGoneBackAddsOneNanosecond", {at(7s, 120ms), at(6s), at(5s)}, {at(7s, 120ms), at(7s, 120000001ns),
                                                                            at(7s, 120000002ns)}},
      {"ClockCatchingUpIsReadAgain", {at(7s), at(6s), at(7s, 5ns)}, {at(7s), at(7s, 1ns), at(7s, 5ns)}},
      {"LastNanosecondOfASecondGoesToTheNextWholeSecond", {at(7s, 999999999ns), at(7s)}, {at(7s, 999999999ns), at(8s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeEventStamps stamps;
    std::vector<Timestamp> given;
    for (const Timestamp reading : c.readings) given.push_back(stamps.next(reading));
    EXPECT_EQ(given, c.stamps);
    for (std::size_t i = 1; i < given.size(); ++i) {
      // Comparing the texts shows that the text form keeps enough digits for the order to hold
      // when stamps are compared as strings.
      EXPECT_LT(format_ts(given[i - 1]), format_ts(given[i])) << "stamp " << i;
    }
  }
}

// A floor raised past the last stamp moves the next one past it; a floor below changes nothing.
TEST(NodeEventStampsTest, ARaisedFloorOnlyEverMovesStampsLater) {
  NodeEventStamps stamps;
  EXPECT_EQ(stamps.next(at(7s)), at(7s));
  stamps.raise_floor(at(9s));
  // The floor of 9s counts as the last stamp, so a reading of 8s becomes 9s+1ns.
  EXPECT_EQ(stamps.next(at(8s)), at(9s, 1ns));
  stamps.raise_floor(at(5s));
  // A floor of 5s is below the last stamp of 9s+1ns, so it is ignored.
  EXPECT_EQ(stamps.next(at(8s)), at(9s, 2ns));
  EXPECT_EQ(stamps.next(at(10s)), at(10s));
}

TEST(NodeEventStampsTest, ConcurrentWritersNeverShareAStamp) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  NodeEventStamps stamps;
  std::vector<std::vector<Timestamp>> taken(kThreads);
  {
    // Each jthread joins when this block ends, so every list in taken is complete before it is
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&stamps, &mine = taken[t]] {
        // Every thread reads the same instant, so all distinct stamps must come from the
        // one-nanosecond steps.
        for (int i = 0; i < kPerThread; ++i) mine.push_back(stamps.next(at(7s)));
      });
    }
  }
  std::vector<Timestamp> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::ranges::is_sorted(mine));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::ranges::sort(all);
  EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
  EXPECT_EQ(all.front(), at(7s));
  // 8 × 5000 = 40000 distinct stamps with no gaps, starting at at(7s), end at at(7s) + 39999ns.
  EXPECT_EQ(all.back(), at(7s, nanoseconds(kThreads * kPerThread - 1)));
}

}  // namespace
}  // namespace agent_storage::sql
