/*
 * Tests the two backoff functions. restart_delay_ms turns the current backoff and the maximum into
 * the delay to wait, with no jitter or with full jitter, and next_backoff_ms gives the backoff for
 * the following restart. The helper chains them the way a run of restarts would, and the jitter
 * tests check the bounds and spread over repeated draws.
 */
#include "process/restart_backoff.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::process {
namespace {

using config::RestartBackoffJitter;
// The largest value, used to show that doubling stops at the maximum instead of wrapping around.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The delays of `restarts` restarts in a row, each after the previous one succeeded.
std::vector<std::uint64_t> delays_without_jitter(std::uint64_t initial, std::uint64_t max, int restarts) {
  std::vector<std::uint64_t> delays;
  std::uint64_t current = initial;
  for (int i = 0; i < restarts; ++i) {
    // The delay is taken before the backoff is doubled, so the first delay is the initial value
    // itself, even when it is above the maximum.
    delays.push_back(restart_delay_ms(current, max, RestartBackoffJitter::none));
    current = next_backoff_ms(current, max);
  }
  return delays;
}

TEST(RestartBackoffTest, WithoutJitterTheDelayDoublesUpToTheMaximum) {
  struct Case {
    std::string_view name;
    std::uint64_t initial;
    std::uint64_t max;
    std::vector<std::uint64_t> delays;
  };
  // 500 above a maximum of 100 is used once, and then every doubled value is capped to 100; kMax /
  // 2 + 1 doubled would overflow but saturates to kMax.
  const std::vector<Case> cases = {
      {"Defaults", 100, 30000, {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000, 30000}},
      {"InitialAboveTheMaximumIsUsedOnce", 500, 100, {500, 100, 100}},
      {"ZeroStaysZero", 0, 30000, {0, 0, 0}},
      {"MaximumZero", 100, 0, {100, 0, 0}},
      {"DoublingSaturates", kMax / 2 + 1, kMax, {kMax / 2 + 1, kMax, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delays_without_jitter(c.initial, c.max, static_cast<int>(c.delays.size())), c.delays);
  }
}

TEST(RestartBackoffTest, FullJitterDrawsFromZeroToTheCap) {
  struct Case {
    std::string_view name;
    std::uint64_t current;
    std::uint64_t max;
    std::uint64_t cap;
  };
  // The cap is the smaller of the current backoff and the maximum.
  const std::vector<Case> cases = {
      {"CurrentBelowMaximum", 100, 30000, 100},
      {"MaximumBelowCurrent", 1000, 300, 300},
      {"Huge", kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::uint64_t> seen;
    for (int draw = 0; draw < 2000; ++draw) {
      const std::uint64_t delay = restart_delay_ms(c.current, c.max, RestartBackoffJitter::full);
      EXPECT_LE(delay, c.cap);
      seen.insert(delay);
    }
    // A uniform draw over at least a hundred values does not repeat one value 2000 times.
    EXPECT_GT(seen.size(), 50U);
  }
  // A zero current backoff or a zero maximum leaves only 0 to draw.
  for (int draw = 0; draw < 100; ++draw) {
    EXPECT_EQ(restart_delay_ms(0, 30000, RestartBackoffJitter::full), 0U);
    EXPECT_EQ(restart_delay_ms(100, 0, RestartBackoffJitter::full), 0U);
  }
}

TEST(RestartBackoffTest, FullJitterReachesBothEndsOfASmallRange) {
  std::set<std::uint64_t> seen;
  for (int draw = 0; draw < 1000; ++draw) seen.insert(restart_delay_ms(2, 30000, RestartBackoffJitter::full));
  // A cap of 2 gives three possible values, and 1000 draws reach all of them, so both ends are
  // inclusive.
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace agent_runtime::process
