#include "agent_async/one_shot.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OneShotTest, FiredBeforeTheWaitCompletesAtOnce) {
  asio::io_context io;
  OneShot signal;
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
  auto signal = std::make_shared<OneShot>();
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
  OneShot signal;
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
          auto signal = std::make_unique<OneShot>();
          OneShot* raw = signal.get();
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

}  // namespace
}  // namespace agent_async
