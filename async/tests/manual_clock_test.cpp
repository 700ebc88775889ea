/*
 * Tests ManualClock, a Clock whose wall and monotonic readings move only when a test calls advance
 * or set_wall. advance moves both readings by the same step and ignores negative steps; set_wall
 * moves the wall reading alone. A coroutine awaiting wait_until is listed on the clock while
 * pending. It resumes on its own executor once the wall time reaches its instant, and is unlisted
 * when cancelled. waiting and wait_for_waiters let a test check that list before moving time.
 */
#include "agent_async/manual_clock.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z.
const WallTime kNewYear{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
// A nonzero monotonic start, so the cases can tell a start passed in from the zero start used when
// only a wall time is given.
const MonotonicTime kBoot{std::chrono::seconds{1000}};

TEST(ManualClockTest, MovesAsTheTestSays) {
  struct Case {
    std::string_view name;
    void (*move)(ManualClock&);
    WallTime wall;
    MonotonicTime monotonic;
  };
  // Each case builds a fresh clock at kNewYear and kBoot, applies its move, and checks both
  // readings. For example, AdvanceAfterAJump sets the wall back 1h and then advances 10s, so wall
  // is kNewYear - 1h + 10s while the monotonic reading shows only kBoot + 10s.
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
  // Built from a wall time alone, the monotonic reading starts at the zero time point; the checks
  // go through the Clock base reference to show the overrides are used.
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
    // The threads live in this inner scope so each jthread joins at the closing brace before the
    // totals are read. 4 threads times 10000 steps of 1ns must add up to exactly 40000ns on both
    // readings if no advance is lost.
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

namespace asio = boost::asio;

// The outcome of one `wait_until` run on `io`, with a signal that can cancel it.
struct WallWait {
  asio::cancellation_signal signal;
  std::optional<bool> outcome;

  void start(asio::io_context& io, const ManualClock& clock, WallTime instant) {
    asio::co_spawn(io, clock.wait_until(instant),
                   asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr error, bool reached) {
                     // An exception leaves outcome empty. Otherwise the bool is true when the
                     // instant was reached and false when the wait was cancelled, as the tests
                     // below expect.
                     if (!error) outcome = reached;
                   }));
  }
};

// A wait ends when a move of the wall time reaches its instant, by `advance` or by `set_wall`,
// and not before; setting the wall time back wakes nobody; an instant already reached ends the
// wait at once without listing it.
TEST(ManualClockTest, WaitEndsWhenTheWallTimeReachesItsInstant) {
  asio::io_context io;
  ManualClock clock(kNewYear, kBoot);
  WallWait first;
  WallWait second;
  WallWait third;
  first.start(io, clock, kNewYear + 1s);
  second.start(io, clock, kNewYear + 2s);
  third.start(io, clock, kNewYear + 5s);
  // poll runs each coroutine up to its suspension inside wait_until, which is when it joins the
  // clock's list; before this the count would still be 0.
  io.poll();
  EXPECT_EQ(clock.waiting(), 3U);

  // 999ms leaves the first instant 1ms short, so nothing wakes. The next 1ms lands exactly on
  // kNewYear + 1s, showing that a wall time equal to the instant ends the wait.
  clock.advance(999ms);
  io.poll();
  EXPECT_FALSE(first.outcome.has_value());
  clock.advance(1ms);
  io.poll();
  EXPECT_EQ(first.outcome, std::optional<bool>(true));
  EXPECT_FALSE(second.outcome.has_value());
  EXPECT_EQ(clock.waiting(), 2U);

  clock.set_wall(kNewYear - 1h);
  io.poll();
  EXPECT_FALSE(second.outcome.has_value());
  // Jumping straight from an hour before the start to kNewYear + 2s wakes second without any
  // advance; third, at +5s, stays asleep.
  clock.set_wall(kNewYear + 2s);
  io.poll();
  EXPECT_EQ(second.outcome, std::optional<bool>(true));
  EXPECT_FALSE(third.outcome.has_value());

  clock.advance(1h);
  io.poll();
  EXPECT_EQ(third.outcome, std::optional<bool>(true));
  EXPECT_EQ(clock.waiting(), 0U);

  WallWait passed;
  passed.start(io, clock, kNewYear);
  // With every listed wait done, poll ran out of work and left the io_context stopped, so it must
  // be restarted before it can run the new coroutine. That coroutine's instant is already past, so
  // it ends without ever being listed.
  io.restart();
  io.poll();
  EXPECT_EQ(passed.outcome, std::optional<bool>(true));
  EXPECT_EQ(clock.waiting(), 0U);
}

// A cancelled wait ends with false and leaves the clock's list; a later move touches nothing.
TEST(ManualClockTest, CancelledWaitEndsFalseAndIsUnlisted) {
  asio::io_context io;
  ManualClock clock(kNewYear, kBoot);
  WallWait wait;
  wait.start(io, clock, kNewYear + 1s);
  io.poll();
  ASSERT_EQ(clock.waiting(), 1U);
  wait.signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(wait.outcome, std::optional<bool>(false));
  EXPECT_EQ(clock.waiting(), 0U);
  // After cancellation the clock no longer knows this wait, so moving past its instant must leave
  // the recorded false untouched.
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(wait.outcome, std::optional<bool>(false));
}

// The mover's thread only rings: each waiter resumes on a thread of its own io_context.
TEST(ManualClockTest, WaitersResumeOnTheirOwnExecutors) {
  ManualClock clock(kNewYear, kBoot);
  // Members are destroyed in reverse order, so each jthread joins first. That join can return only
  // because the work guards are reset at the end of the test, letting io.run exit.
  struct Runner {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::jthread thread{[this] { io.run(); }};
    std::thread::id id() const { return thread.get_id(); }
  };
  Runner a;
  Runner b;
  auto resumed_on = [&clock](Runner& runner) {
    return asio::co_spawn(
        runner.io,
        [&clock]() -> Task<std::thread::id> {
          co_await clock.wait_until(kNewYear + 1s);
          co_return std::this_thread::get_id();
        },
        asio::use_future);
  };
  auto on_a = resumed_on(a);
  auto on_b = resumed_on(b);
  // Blocks up to 30s until both coroutines are listed, so the advance cannot land before a wait
  // has registered and be missed.
  ASSERT_TRUE(clock.wait_for_waiters(2, 30s));
  clock.advance(1s);
  ASSERT_EQ(on_a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(on_b.wait_for(30s), std::future_status::ready);
  // Each future carries the id of the thread that ran the code after the wait. Matching each
  // runner's own thread shows that the test thread's advance only triggered the resumption.
  EXPECT_EQ(on_a.get(), a.id());
  EXPECT_EQ(on_b.get(), b.id());
  a.work.reset();
  b.work.reset();
}

// The count must be met exactly: one waiter too many is not "all asleep".
TEST(ManualClockTest, WaitForWaitersWaitsForTheExactCountWithinItsBound) {
  asio::io_context io;
  ManualClock clock(kNewYear, kBoot);
  EXPECT_TRUE(clock.wait_for_waiters(0, 1ms));
  // With nothing listed, a request for one waiter fails once its 1ms bound runs out.
  EXPECT_FALSE(clock.wait_for_waiters(1, 1ms));
  WallWait first;
  WallWait second;
  first.start(io, clock, kNewYear + 1s);
  second.start(io, clock, kNewYear + 1s);
  io.poll();
  EXPECT_TRUE(clock.wait_for_waiters(2, 1ms));
  EXPECT_FALSE(clock.wait_for_waiters(1, 1ms));
  clock.advance(1s);
  io.poll();
  EXPECT_TRUE(clock.wait_for_waiters(0, 1ms));
}

}  // namespace
}  // namespace agent_async
