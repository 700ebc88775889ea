/*
 * Tests Notify, whose listeners see only the notify_waiters calls made after listen created them.
 * A listener can be checked in three ways: by awaiting wait, by polling notified, or through a
 * watch callback posted to an executor. The Notify also remembers through has_notified that any
 * notification happened. A wait resumes on its io_context even when the notification comes from
 * another thread, and a cancelled wait reports false. A dropped watch, or one whose io_context is
 * gone, calls nothing.
 */
#include "agent_async/notify.hpp"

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
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(NotifyTest, WakesEveryListenerMadeBeforeIt) {
  asio::io_context io;
  Notify notify;
  std::vector<Notify::Listener> listeners;
  // Both listeners exist before any notification, so both must see the one below.
  listeners.push_back(notify.listen());
  listeners.push_back(notify.listen());
  int woken = 0;
  // Each coroutine keeps a reference into listeners; the vector is not resized after this point,
  // so those references stay valid.
  for (auto& listener : listeners) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const bool notified = co_await listener.wait();
          EXPECT_TRUE(notified);
          ++woken;
        },
        LogCompletion{"listener"});
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  // The notification comes from a separate thread that is joined at once, so the waiters can only
  // resume when io runs again on this thread.
  std::jthread([&notify] { notify.notify_waiters(); }).join();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(woken, 2);
}

TEST(NotifyTest, ANotificationBeforeTheListenerIsNotSeen) {
  Notify notify;
  notify.notify_waiters();
  auto listener = notify.listen();
  // The first notification came before this listener existed, so it is not seen; the second, made
  // after listen, is.
  EXPECT_FALSE(listener.notified());
  notify.notify_waiters();
  EXPECT_TRUE(listener.notified());
}

TEST(NotifyTest, RemembersThatItWasNotified) {
  Notify notify;
  EXPECT_FALSE(notify.has_notified());
  auto listener = notify.listen();
  notify.notify_waiters();
  EXPECT_TRUE(notify.has_notified());
  // A listener made afterwards does not see the earlier notification, but the handle still
  // reports it.
  auto late = notify.listen();
  EXPECT_FALSE(late.notified());
  EXPECT_TRUE(notify.has_notified());
}

TEST(NotifyTest, ANotificationBetweenListenAndWaitIsKept) {
  asio::io_context io;
  Notify notify;
  auto listener = notify.listen();
  // The listener records a notification that arrives before wait is called, so the later wait
  // completes at once with true instead of sleeping.
  notify.notify_waiters();
  std::optional<bool> notified;
  asio::co_spawn(io, [&]() -> Task<void> { notified = co_await listener.wait(); }, LogCompletion{"listener"});
  io.run_for(5s);
  EXPECT_EQ(notified, true);
}

TEST(NotifyTest, ACancelledWaitReportsNoNotification) {
  asio::io_context io;
  Notify notify;
  auto listener = notify.listen();
  asio::cancellation_signal cancel;
  std::optional<bool> notified;
  asio::co_spawn(
      io, [&]() -> Task<void> { notified = co_await listener.wait(); },
      asio::bind_cancellation_slot(cancel.slot(), LogCompletion{"listener"}));
  io.poll();
  // Emitted after poll, so the coroutine is already suspended in wait. The cancelled wait returns
  // false rather than throwing, which is why notified ends up false instead of empty.
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  EXPECT_EQ(notified, false);
}

// A watch calls its callback once, on its executor, for a notification after the listener was
// made (also one that came before the watch itself), and never once it is dropped: before the
// notification, or after it but before the posted call ran.
TEST(NotifyTest, AWatchCallsBackOnceForANotificationUnlessDroppedFirst) {
  enum class Step { notify_before_listen, notify_before_watch, notify, drop, run };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    int calls;
  };
  const std::vector<Case> cases = {
      {"NotifiedAfterTheWatch", {Step::notify, Step::run}, 1},
      {"NotifiedBetweenListenAndWatch", {Step::notify_before_watch, Step::run}, 1},
      {"NotifiedBeforeTheListenerOnly", {Step::notify_before_listen, Step::run}, 0},
      {"NotifiedTwice", {Step::notify, Step::notify, Step::run}, 1},
      {"DroppedBeforeTheNotification", {Step::drop, Step::notify, Step::run}, 0},
      {"DroppedBeforeThePostedCallRan", {Step::notify, Step::drop, Step::run}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Notify notify;
    int calls = 0;
    std::thread::id called_on;
    std::optional<Notify::Listener> listener;
    std::optional<Notify::Watch> watch;
    const auto on_notify = [&] {
      ++calls;
      called_on = std::this_thread::get_id();
    };
    bool notified_before_listen = false;
    bool notified_before_watch = false;
    // The two notify_before_* steps are not run in the step loop below, which skips them in its
    // default branch. They only tell the setup to notify before listen or before watch.
    for (const Step step : c.steps) {
      notified_before_listen = notified_before_listen || step == Step::notify_before_listen;
      notified_before_watch = notified_before_watch || step == Step::notify_before_watch;
    }
    if (notified_before_listen) notify.notify_waiters();
    listener.emplace(notify.listen());
    if (notified_before_watch) notify.notify_waiters();
    watch.emplace(listener->watch(io.get_executor(), on_notify));
    for (const Step step : c.steps) {
      switch (step) {
        case Step::notify:
          // The notification comes from another thread while io is idle, so the posted callback
          // can only run later in io.run_for on this thread; that is the thread the called_on
          // check expects.
          std::jthread([&notify] { notify.notify_waiters(); }).join();
          break;
        case Step::drop:
          // Dropping after a notification but before running io covers the posted call that must
          // find its watch gone and do nothing.
          watch.reset();
          break;
        case Step::run:
          io.restart();
          io.run_for(100ms);
          break;
        default:
          break;
      }
    }
    EXPECT_EQ(calls, c.calls);
    if (calls > 0) {
      EXPECT_EQ(called_on, std::this_thread::get_id());
    }
  }
}

// A watch still parked when its io_context is torn down is dropped with it, and the notification
// that comes later calls nothing.
TEST(NotifyTest, AWatchOutlivingItsIoContextCallsNothing) {
  Notify notify;
  auto alive = std::make_shared<int>(0);
  std::optional<Notify::Watch> watch;
  {
    asio::io_context io;
    const Notify::Listener listener = notify.listen();
    watch.emplace(listener.watch(io.get_executor(), [alive] { ++*alive; }));
    io.poll();
  }
  // The callback owns a copy of alive. A count of 1 once io is destroyed shows that no copy of the
  // callback survived the io_context, even though watch is still held until the end.
  EXPECT_EQ(alive.use_count(), 1);
  notify.notify_waiters();
  // The notification after teardown must run nothing, so the counter stays at zero.
  EXPECT_EQ(*alive, 0);
  watch.reset();
}

}  // namespace
}  // namespace agent_async
