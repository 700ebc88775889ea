#include "agent_async/notify.hpp"

#include <chrono>
#include <optional>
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
  listeners.push_back(notify.listen());
  listeners.push_back(notify.listen());
  int woken = 0;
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
  std::jthread([&notify] { notify.notify_waiters(); }).join();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(woken, 2);
}

TEST(NotifyTest, ANotificationBeforeTheListenerIsNotSeen) {
  Notify notify;
  notify.notify_waiters();
  auto listener = notify.listen();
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
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  EXPECT_EQ(notified, false);
}

}  // namespace
}  // namespace agent_async
