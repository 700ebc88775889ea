#include "agent_async/one_shot.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

TEST(OneShotTest, TheFirstValueWinsAndIsTakenOnce) {
  OneShot<std::string> slot;
  EXPECT_FALSE(slot.take().has_value());
  EXPECT_TRUE(slot.send("first"));
  EXPECT_FALSE(slot.send("second"));
  EXPECT_EQ(slot.take(), "first");
  EXPECT_FALSE(slot.take().has_value());
}

TEST(OneShotTest, WaitEndsWhenAnotherThreadSends) {
  asio::io_context io;
  auto slot = std::make_shared<OneShot<int>>();
  std::optional<OneShotWait> ended;
  std::optional<int> value;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        ended = co_await slot->wait();
        value = slot->take();
      },
      LogCompletion{"one-shot waiter"});
  io.poll();
  EXPECT_FALSE(ended.has_value());
  std::jthread sender([slot] { slot->send(7); });
  sender.join();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(ended, OneShotWait::ready);
  EXPECT_EQ(value, 7);
}

TEST(OneShotTest, WaitReportsEachEnd) {
  struct Case {
    std::string_view name;
    bool send_first;
    bool with_deadline;
    bool cancel;
    OneShotWait expected;
  };
  const std::vector<Case> cases = {
      {"ValueAlreadyThere", true, false, false, OneShotWait::ready},
      {"ValueBeforeDeadline", true, true, false, OneShotWait::ready},
      {"DeadlinePasses", false, true, false, OneShotWait::timed_out},
      {"CancelledWithoutDeadline", false, false, true, OneShotWait::cancelled},
      {"CancelledWithDeadline", false, true, true, OneShotWait::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    OneShot<int> slot;
    if (c.send_first) slot.send(1);
    asio::cancellation_signal cancel;
    std::optional<OneShotWait> ended;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          if (c.with_deadline) {
            const auto deadline = std::chrono::steady_clock::now() + (c.cancel ? 1h : 10ms);
            ended = co_await slot.wait_until(deadline);
          } else {
            ended = co_await slot.wait();
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), LogCompletion{"one-shot waiter"}));
    io.poll();
    if (c.cancel) cancel.emit(asio::cancellation_type::terminal);
    io.run_for(5s);
    EXPECT_EQ(ended, c.expected);
  }
}

}  // namespace
}  // namespace agent_async
