#include "agent_async/manual_clock.hpp"

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent_async {
namespace {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z.
const WallTime kNewYear{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
const MonotonicTime kBoot{std::chrono::seconds{1000}};

TEST(ManualClockTest, MovesAsTheTestSays) {
  struct Case {
    std::string_view name;
    void (*move)(ManualClock&);
    WallTime wall;
    MonotonicTime monotonic;
  };
  const std::vector<Case> cases = {
      {"StandsStillUntilMoved", [](ManualClock&) {}, kNewYear, kBoot},
      {"AdvanceMovesBoth", [](ManualClock& c) { c.advance(1500ms); }, kNewYear + 1500ms, kBoot + 1500ms},
      {"AdvanceByNanoseconds", [](ManualClock& c) { c.advance(1ns); }, kNewYear + 1ns, kBoot + 1ns},
      {"AdvanceAddsUp", [](ManualClock& c) { c.advance(1s); c.advance(2s); }, kNewYear + 3s, kBoot + 3s},
      {"NegativeAdvanceMovesNothing", [](ManualClock& c) { c.advance(-5s); }, kNewYear, kBoot},
      {"WallJumpsBackAlone", [](ManualClock& c) { c.set_wall(kNewYear - 24h); }, kNewYear - 24h, kBoot},
      {"WallJumpsForwardAlone", [](ManualClock& c) { c.set_wall(kNewYear + 1h); }, kNewYear + 1h, kBoot},
      {"AdvanceAfterAJump", [](ManualClock& c) { c.set_wall(kNewYear - 1h); c.advance(10s); },
       kNewYear - 1h + 10s, kBoot + 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kNewYear, kBoot);
    c.move(clock);
    EXPECT_EQ(clock.wall_now(), c.wall);
    EXPECT_EQ(clock.monotonic_now(), c.monotonic);
  }
}

TEST(ManualClockTest, ServesAsAClock) {
  ManualClock manual(kNewYear);
  const Clock& clock = manual;
  EXPECT_EQ(clock.monotonic_now(), MonotonicTime{});
  manual.advance(2s);
  EXPECT_EQ(clock.wall_now(), kNewYear + 2s);
  EXPECT_EQ(clock.monotonic_now(), MonotonicTime{} + 2s);
}

TEST(ManualClockTest, AdvancesFromManyThreadsLoseNoStep) {
  ManualClock clock(kNewYear, kBoot);
  constexpr int kThreads = 4;
  constexpr int kSteps = 10000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&clock] {
        for (int i = 0; i < kSteps; ++i) clock.advance(1ns);
      });
    }
  }
  EXPECT_EQ(clock.monotonic_now(), kBoot + std::chrono::nanoseconds(kThreads * kSteps));
  EXPECT_EQ(clock.wall_now(), kNewYear + std::chrono::nanoseconds(kThreads * kSteps));
}

}  // namespace
}  // namespace agent_async
