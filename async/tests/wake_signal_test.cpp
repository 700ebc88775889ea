#include "agent_async/wake_signal.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps on `signal` `times` times, recording each outcome in `woken` as it comes.
Task<void> sleep_times(WakeSignal& signal, int times, std::vector<bool>& woken) {
  for (int i = 0; i < times; ++i) {
    const bool rung = co_await signal.wait();
    woken.push_back(rung);
  }
}

// How the signal is rung, and what the sleeper has seen when the ring returns and at the end.
TEST(WakeSignalTest, ARingWakesTheSleeperWhereItCanRunAndIsKeptWhenNobodySleeps) {
  enum class Ring { on_its_thread, from_another_thread, before_the_sleep, twice_before_the_sleep };
  struct Case {
    std::string_view name;
    Ring ring;
    // Sleeps the sleeper makes; the last is left waiting when the rings do not cover it.
    int sleeps;
    std::vector<bool> at_return;
    std::vector<bool> at_end;
  };
  const std::vector<Case> cases = {
      {"OnItsThreadResumesItBeforeTheRingReturns", Ring::on_its_thread, 1, {true}, {true}},
      {"FromAnotherThreadResumesItOnItsOwnThread", Ring::from_another_thread, 1, {}, {true}},
      {"BeforeTheSleepEndsTheNextSleepAtOnce", Ring::before_the_sleep, 1, {}, {true}},
      {"RingsBeforeTheSleepCountOnce", Ring::twice_before_the_sleep, 2, {}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WakeSignal signal(io.get_executor());
    std::vector<bool> woken;
    std::vector<bool> at_return;
    if (c.ring == Ring::before_the_sleep) signal.ring();
    if (c.ring == Ring::twice_before_the_sleep) {
      signal.ring();
      signal.ring();
    }
    asio::co_spawn(io, sleep_times(signal, c.sleeps, woken), LogCompletion{"wake signal sleeper"});
    io.poll();
    if (c.ring == Ring::on_its_thread) {
      asio::post(io, [&] {
        signal.ring();
        at_return = woken;
      });
    } else if (c.ring == Ring::from_another_thread) {
      std::jthread([&signal] { signal.ring(); }).join();
      at_return = woken;
    }
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(at_return, c.at_return);
    EXPECT_EQ(woken, c.at_end);
  }
}

TEST(WakeSignalTest, CancellationEndsTheSleepWithFalse) {
  asio::io_context io;
  WakeSignal signal(io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<bool> outcome;
  asio::co_spawn(
      io, [&]() -> Task<void> { outcome = co_await signal.wait(); },
      asio::bind_cancellation_slot(cancel.slot(), LogCompletion{"wake signal sleeper"}));
  io.poll();
  ASSERT_FALSE(outcome.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(outcome, std::optional<bool>(false));
}

// Sleeps once on `signal`, holding `held`.
Task<void> sleep_holding(WakeSignal& signal, std::shared_ptr<int> held) {
  const bool rung = co_await signal.wait();
  static_cast<void>(rung);
  static_cast<void>(held);
}

// The sleeper's frame goes with its io_context, even though nothing rings it.
TEST(WakeSignalTest, TearingDownTheIoContextFreesTheSleeper) {
  auto alive = std::make_shared<int>(0);
  auto io = std::make_unique<asio::io_context>();
  WakeSignal signal(io->get_executor());
  asio::co_spawn(*io, sleep_holding(signal, alive), LogCompletion{"wake signal sleeper"});
  io->poll();
  EXPECT_EQ(alive.use_count(), 2);
  io.reset();
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace agent_async
