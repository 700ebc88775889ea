// The drain: when it reports idle or still busy, and how the race with a second signal ends.

#include "agent_cli/shutdown/drain.hpp"

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_task.hpp"

namespace agent_cli::shutdown {
namespace {

using agent_runtime::test_support::run_task;
using Clock = std::chrono::steady_clock;

// A count that gives `answers` in turn and then keeps giving the last one; `reads` counts the
// calls.
ActiveCount counting(std::vector<std::size_t> answers, std::shared_ptr<std::size_t> reads) {
  return [answers = std::move(answers), reads] {
    const std::size_t at = std::min(*reads, answers.size() - 1);
    ++*reads;
    return answers[at];
  };
}

// A wait that outlasts every test unless it is cancelled.
agent_async::Task<void> never() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

agent_async::Task<void> at_once() { co_return; }

TEST(DrainTest, ReportsIdleOrBusyByTheCount) {
  struct Case {
    std::string name;
    std::vector<std::size_t> answers;
    DrainWindow window;
    bool idle;
    // The fewest reads the drain makes.
    std::size_t reads_at_least;
  };
  const std::vector<Case> cases = {
      {"IdleAtOnce", {0}, DrainWindow::from_millis(5000), true, 1},
      {"IdleAtOnceWithZeroWindow", {0}, {0, 0}, true, 1},
      {"BusyWithZeroWindow", {1}, {0, 0}, false, 1},
      {"BecomesIdle", {2, 1, 1, 0}, DrainWindow::from_millis(60000), true, 4},
      {"WindowElapsesBusy", {1}, DrainWindow::from_millis(120), false, 2},
      {"WindowBeyondTheClockWaitsForIdle", {3, 2, 1, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reads = std::make_shared<std::size_t>(0);
    const auto idle = run_task(drain_until_idle(counting(c.answers, reads), c.window));
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(*idle, c.idle);
    EXPECT_GE(*reads, c.reads_at_least);
  }
}

TEST(DrainTest, ReadsTheCountOnceMoreWhenTheWindowEnds) {
  // Busy until the window has passed: only a read at the end of the window sees the drain idle.
  const auto window = std::chrono::milliseconds(120);
  const Clock::time_point started = Clock::now();
  ActiveCount count = [started, window] { return Clock::now() < started + window ? 1U : 0U; };
  const auto idle = run_task(drain_until_idle(std::move(count), DrainWindow::from_millis(120)));
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(*idle);
}

TEST(DrainTest, RaceEndsByWhicheverFinishesFirst) {
  struct Case {
    std::string name;
    std::size_t active;
    DrainWindow window;
    bool force_at_once;
    DrainOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"IdleWithoutSignal", 0, DrainWindow::from_millis(5000), false, DrainOutcome::Idle},
      {"WindowElapsedWithoutSignal", 1, DrainWindow::from_millis(100), false, DrainOutcome::TimedOut},
      {"SecondSignalDuringTheDrain", 1, DrainWindow::from_millis(3600000), true, DrainOutcome::Forced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveCount count = [active = c.active] { return active; };
    auto outcome = run_task(drain_until_idle_or_forced(std::move(count), c.force_at_once ? at_once() : never(), c.window));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
  }
}

}  // namespace
}  // namespace agent_cli::shutdown
