#include "agent_async/clock.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `clock.wait_until(instant)` on `io` and keeps its outcome in `outcome`, with `signal` able
// to cancel it.
void start_clock_wait(asio::io_context& io, const Clock& clock, WallTime instant, asio::cancellation_signal& signal,
                std::optional<bool>& outcome) {
  asio::co_spawn(io, clock.wait_until(instant),
                 asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr error, bool reached) {
                   if (!error) outcome = reached;
                 }));
}

// An instant that has passed ends the wait at once; a near one ends it when it comes.
TEST(ClockTest, SystemClockWaitsUntilTheInstant) {
  const auto clock = system_clock();
  for (const auto& [name, offset] : {std::pair{"passed", -1h}, std::pair{"now", 0h}}) {
    SCOPED_TRACE(name);
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<bool> outcome;
    start_clock_wait(io, *clock, clock->wall_now() + offset, signal, outcome);
    io.poll();
    EXPECT_EQ(outcome, std::optional<bool>(true));
  }
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<bool> outcome;
  const WallTime instant = clock->wall_now() + 20ms;
  start_clock_wait(io, *clock, instant, signal, outcome);
  io.run_for(30s);
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

// A wait is cancelled through its slot, also one for the last instant there is: the distance to
// it is saturated, not overflowed.
TEST(ClockTest, SystemClockWaitEndsFalseOnCancellation) {
  const auto clock = system_clock();
  for (const WallTime instant : {clock->wall_now() + 1h, WallTime::max()}) {
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<bool> outcome;
    start_clock_wait(io, *clock, instant, signal, outcome);
    io.poll();
    EXPECT_FALSE(outcome.has_value());
    signal.emit(asio::cancellation_type::terminal);
    io.run_for(30s);
    EXPECT_EQ(outcome, std::optional<bool>(false));
  }
}

}  // namespace
}  // namespace agent_async
