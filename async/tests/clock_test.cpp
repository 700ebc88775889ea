#include "agent_async/clock.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace agent_async {
namespace {

TEST(ClockTest, SystemClockReadsTheProcessClocks) {
  const auto clock = system_clock();
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock, system_clock());

  const auto wall_before = std::chrono::system_clock::now();
  const auto monotonic_before = std::chrono::steady_clock::now();
  const WallTime wall = clock->wall_now();
  const MonotonicTime monotonic = clock->monotonic_now();
  const auto wall_after = std::chrono::system_clock::now();
  const auto monotonic_after = std::chrono::steady_clock::now();

  EXPECT_LE(wall_before, wall);
  EXPECT_LE(wall, wall_after);
  EXPECT_LE(monotonic_before, monotonic);
  EXPECT_LE(monotonic, monotonic_after);
  EXPECT_LE(monotonic, clock->monotonic_now());
}

}  // namespace
}  // namespace agent_async
