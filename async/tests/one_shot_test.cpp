#include "agent_async/one_shot.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/one_shot_impl.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OneShotTest, FiredBeforeTheWaitCompletesAtOnce) {
  asio::io_context io;
  OneShot<> signal;
  signal.fire();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await signal.wait();
        done = true;
      },
      LogCompletion{"one-shot test"});
  io.run_for(5s);
  EXPECT_TRUE(done);
}

TEST(OneShotTest, FiredFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
  asio::io_context io;
  BlockingPool pool(1);
  auto signal = std::make_shared<OneShot<>>();
  int value = 0;
  int seen = 0;
  std::thread::id io_thread;
  std::thread::id resumed_thread;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        io_thread = std::this_thread::get_id();
        pool.post([&value, signal] {
          value = 42;
          signal->fire();
        });
        co_await signal->wait();
        seen = value;
        resumed_thread = std::this_thread::get_id();
      },
      LogCompletion{"one-shot test"});
  // `run` returns only once the waiter has been resumed: the wait keeps the io_context busy.
  io.run_for(5s);
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(resumed_thread, io_thread);
}

TEST(OneShotTest, SecondFireDoesNothing) {
  asio::io_context io;
  OneShot<> signal;
  signal.fire();
  signal.fire();
  int completed = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await signal.wait();
        ++completed;
      },
      LogCompletion{"one-shot test"});
  io.run_for(5s);
  EXPECT_EQ(completed, 1);
}

TEST(OneShotTest, WaiterMayDestroyTheSignalAsSoonAsItIsResumed) {
  asio::io_context io;
  BlockingPool pool(2);
  int finished = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto signal = std::make_unique<OneShot<>>();
          OneShot<>* raw = signal.get();
          pool.post([raw] { raw->fire(); });
          co_await signal->wait();
          signal.reset();
          ++finished;
        },
        LogCompletion{"one-shot test"});
  }
  io.run_for(5s);
  EXPECT_EQ(finished, 64);
}

using Slot = OneShot<std::string>;

// What a waiter saw; none while it has not finished.
using Seen = std::optional<Slot::Result>;

// How a test waiter waits.
enum class Wait { plain, cancellable, until };

// Spawns a coroutine that waits on `slot` (for `Wait::until`, until `deadline`) and records the
// outcome in `seen`; the coroutine is bound to `cancel`.
void spawn_waiter(asio::io_context& io, Slot& slot, Wait how, asio::cancellation_signal& cancel, Seen& seen,
                  std::chrono::steady_clock::time_point deadline = {}) {
  asio::co_spawn(
      io,
      [&slot, how, &seen, deadline]() -> Task<void> {
        switch (how) {
          case Wait::plain: {
            auto result = co_await slot.wait();
            seen.emplace(std::move(result));
            break;
          }
          case Wait::cancellable: {
            auto result = co_await slot.wait_cancellable();
            seen.emplace(std::move(result));
            break;
          }
          case Wait::until: {
            auto result = co_await slot.wait_until(deadline);
            seen.emplace(std::move(result));
            break;
          }
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), LogCompletion{"one-shot waiter"}));
}

// The ways a slot completes before its one waiter starts, or while it waits, and what the wait
// and a later look at the slot report.
TEST(OneShotTest, HandsTheFirstCompletionToTheWaiterOnce) {
  enum class Step { fire_a, fire_b, close };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    bool before_wait;
    Slot::Result expected;
  };
  const Slot::Result closed = std::unexpected(OneShotError::closed);
  const std::vector<Case> cases = {
      {"FiredBeforeTheWait", {Step::fire_a}, true, "a"},
      {"FiredWhileWaiting", {Step::fire_a}, false, "a"},
      {"SecondFireIsDropped", {Step::fire_a, Step::fire_b}, false, "a"},
      {"ClosedWhileWaiting", {Step::close}, false, closed},
      {"CloseAfterFireChangesNothing", {Step::fire_a, Step::close}, true, "a"},
      {"FireAfterCloseIsDropped", {Step::close, Step::fire_a}, true, closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Slot slot;
    asio::cancellation_signal cancel;
    Seen seen;
    std::vector<bool> completed;
    const auto apply = [&] {
      for (const Step step : c.steps) {
        switch (step) {
          case Step::fire_a:
            completed.push_back(slot.fire("a"));
            break;
          case Step::fire_b:
            completed.push_back(slot.fire("b"));
            break;
          case Step::close:
            completed.push_back(slot.close());
            break;
        }
      }
    };
    if (c.before_wait) apply();
    spawn_waiter(io, slot, Wait::cancellable, cancel, seen);
    io.poll();
    if (!c.before_wait) {
      EXPECT_FALSE(seen.has_value());
      std::jthread(apply).join();
    }
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.expected);
    // Only the first step completed the slot.
    ASSERT_FALSE(completed.empty());
    EXPECT_TRUE(completed.front());
    for (std::size_t i = 1; i < completed.size(); ++i) EXPECT_FALSE(completed[i]);
    // The value went to the wait; the slot reports closed from now on.
    EXPECT_EQ(slot.try_wait(), std::optional<Slot::Result>(closed));
  }
}

// `fire_inline` from the waiter's own io_context thread resumes the waiter before it returns,
// whether the waiter runs on the io_context itself or on an idle strand of it, and even when the
// waiter destroys the slot at once; from another thread it resumes the waiter on its own thread,
// as `fire` does.
TEST(OneShotTest, FireInlineResumesAWaiterThatMayRunHereBeforeItReturns) {
  enum class Home { io_context, strand, other_thread };
  for (const Home home : {Home::io_context, Home::strand, Home::other_thread}) {
    SCOPED_TRACE(home == Home::io_context ? "io_context" : home == Home::strand ? "strand" : "other thread");
    asio::io_context io;
    auto slot = std::make_unique<Slot>();
    Seen seen;
    std::thread::id io_thread;
    std::thread::id resumed_on;
    const asio::any_io_executor executor =
        home == Home::strand ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
    asio::co_spawn(
        executor,
        [&]() -> Task<void> {
          io_thread = std::this_thread::get_id();
          auto result = co_await slot->wait_cancellable();
          resumed_on = std::this_thread::get_id();
          slot.reset();
          seen.emplace(std::move(result));
        },
        LogCompletion{"one-shot inline waiter"});
    io.poll();
    ASSERT_FALSE(seen.has_value());
    Slot* raw = slot.get();
    if (home == Home::other_thread) {
      std::jthread([raw] { EXPECT_TRUE(raw->fire_inline("reply")); }).join();
      EXPECT_FALSE(seen.has_value());
      io.restart();
      io.run_for(5s);
    } else {
      bool seen_at_return = false;
      asio::post(io, [&] {
        EXPECT_TRUE(raw->fire_inline("reply"));
        seen_at_return = seen.has_value();
      });
      io.restart();
      io.run_for(5s);
      EXPECT_TRUE(seen_at_return);
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, Slot::Result("reply"));
    EXPECT_EQ(resumed_on, io_thread);
  }
}

TEST(OneShotTest, TryWaitReportsNothingUntilCompleteThenTheValueOnce) {
  Slot slot;
  EXPECT_FALSE(slot.try_wait().has_value());
  EXPECT_TRUE(slot.fire("reply"));
  EXPECT_EQ(slot.try_wait(), std::optional<Slot::Result>("reply"));
  EXPECT_EQ(slot.try_wait(), std::optional<Slot::Result>(std::unexpected(OneShotError::closed)));
}

TEST(OneShotTest, ASignalSucceedsForEveryWaitAfterTheFire) {
  OneShot<> signal;
  EXPECT_FALSE(signal.try_wait().has_value());
  signal.fire();
  EXPECT_EQ(signal.try_wait(), std::optional<OneShot<>::Result>(OneShot<>::Result()));
  EXPECT_EQ(signal.try_wait(), std::optional<OneShot<>::Result>(OneShot<>::Result()));
  OneShot<> closed;
  closed.close();
  EXPECT_EQ(closed.try_wait(), std::optional<OneShot<>::Result>(std::unexpected(OneShotError::closed)));
}

// A cancelled cancellable wait ends at once with `cancelled` and leaves the slot open: a value
// fired afterwards is still there for whoever looks. The plain wait sleeps through the same
// cancellation and gets the value.
TEST(OneShotTest, OnlyTheCancellableWaitEndsOnCancellation) {
  for (const bool cancellable : {true, false}) {
    SCOPED_TRACE(cancellable ? "cancellable" : "plain");
    asio::io_context io;
    Slot slot;
    asio::cancellation_signal cancel;
    Seen seen;
    spawn_waiter(io, slot, cancellable ? Wait::cancellable : Wait::plain, cancel, seen);
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    if (cancellable) {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, Slot::Result(std::unexpected(OneShotError::cancelled)));
      EXPECT_TRUE(slot.fire("late"));
      EXPECT_EQ(slot.try_wait(), std::optional<Slot::Result>("late"));
    } else {
      EXPECT_FALSE(seen.has_value());
      std::jthread([&slot] { EXPECT_TRUE(slot.fire("kept")); }).join();
      io.restart();
      io.run_for(5s);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, Slot::Result("kept"));
    }
  }
}

// The race the request path runs: the slot against a timer. Whichever ends first decides; the
// loser is cancelled and its side reports it.
TEST(OneShotTest, RacesAgainstATimer) {
  using namespace asio::experimental::awaitable_operators;
  for (const bool fire_first : {true, false}) {
    SCOPED_TRACE(fire_first ? "fired before the deadline" : "deadline first");
    asio::io_context io;
    Slot slot;
    std::optional<std::size_t> winner;
    std::optional<Slot::Result> value;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          asio::steady_timer timer(io, fire_first ? std::chrono::hours(1) : std::chrono::milliseconds(0));
          auto first = co_await (slot.wait_cancellable() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
          winner = first.index();
          if (first.index() == 0) value = std::get<0>(std::move(first));
        },
        LogCompletion{"one-shot race"});
    io.poll();
    if (fire_first) slot.fire("reply");
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(*winner, fire_first ? 0U : 1U);
    if (fire_first) {
      EXPECT_EQ(value, std::optional<Slot::Result>("reply"));
    } else {
      // The slot was left open by the cancelled wait.
      EXPECT_FALSE(slot.try_wait().has_value());
    }
  }
}

// The deadline wait: the slot's outcome when it comes first (or is there already, however late
// the deadline), `timed_out` when the deadline passes first (the slot stays open), `cancelled`
// when the waiter is cancelled.
TEST(OneShotTest, WaitUntilEndsAtTheDeadline) {
  enum class Event { fired_before, fired_while_waiting, none, cancelled };
  struct Case {
    std::string_view name;
    Event event;
    std::chrono::steady_clock::duration deadline;
    Slot::Result expected;
  };
  const std::vector<Case> cases = {
      {"AlreadyFiredPastDeadline", Event::fired_before, -std::chrono::seconds(1), "early"},
      {"FiredWhileWaiting", Event::fired_while_waiting, std::chrono::hours(1), "early"},
      {"DeadlineInThePast", Event::none, -std::chrono::seconds(1), std::unexpected(OneShotError::timed_out)},
      {"DeadlineNow", Event::none, std::chrono::seconds(0), std::unexpected(OneShotError::timed_out)},
      {"ShortDeadline", Event::none, std::chrono::milliseconds(5), std::unexpected(OneShotError::timed_out)},
      {"Cancelled", Event::cancelled, std::chrono::hours(1), std::unexpected(OneShotError::cancelled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Slot slot;
    asio::cancellation_signal cancel;
    Seen seen;
    if (c.event == Event::fired_before) slot.fire("early");
    spawn_waiter(io, slot, Wait::until, cancel, seen, std::chrono::steady_clock::now() + c.deadline);
    io.poll();
    if (c.event == Event::fired_while_waiting) {
      EXPECT_FALSE(seen.has_value());
      std::jthread([&slot] { slot.fire("early"); }).join();
    }
    if (c.event == Event::cancelled) cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.expected);
    if (!c.expected) {
      // The slot was left open: a later completion is still there to take.
      EXPECT_TRUE(slot.fire("later"));
      EXPECT_EQ(slot.try_wait(), std::optional<Slot::Result>("later"));
    }
  }
}

// On an io_context run by several threads, a slot completed just before its deadline wait begins,
// with the deadline already past, lets both of the wait's races end on other threads at once:
// every wait must still end once, with the value or `timed_out`, and leave nothing behind that a
// later completion touches (the sanitizer build reports such a touch).
TEST(OneShotTest, DeadlineWaitsOnManyThreadsEndOnceWhateverWins) {
  constexpr int kWaiters = 2000;
  asio::io_context io(4);
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Seen> seen(kWaiters);
  for (int i = 0; i < kWaiters; ++i) slots.push_back(std::make_unique<Slot>());
  for (int i = 0; i < kWaiters; ++i) {
    Slot& slot = *slots[static_cast<std::size_t>(i)];
    Seen& out = seen[static_cast<std::size_t>(i)];
    asio::co_spawn(
        io,
        [&slot, &out]() -> Task<void> {
          auto result = co_await slot.wait_until(std::chrono::steady_clock::now());
          out.emplace(std::move(result));
        },
        LogCompletion{"one-shot waiter"});
    asio::post(io, [&slot] { slot.fire("won"); });
  }
  {
    std::vector<std::jthread> runners;
    for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run_for(30s); });
  }
  for (const Seen& outcome : seen) {
    ASSERT_TRUE(outcome.has_value());
    if (*outcome) {
      EXPECT_EQ(**outcome, "won");
    } else {
      EXPECT_EQ(outcome->error(), OneShotError::timed_out);
    }
  }
}

}  // namespace
}  // namespace agent_async
