#include "agent_async/semaphore.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(SemaphoreTest, TryAcquireTakesFreePermitsAndAPermitGivesItsBackWhenDropped) {
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(semaphore.available_permits(), 0U);
  EXPECT_FALSE(semaphore.try_acquire().has_value());

  // Moving a permit keeps it held; only the last owner gives it back.
  Semaphore::Permit moved = std::move(*first);
  first.reset();
  EXPECT_EQ(semaphore.available_permits(), 0U);
  second.reset();
  EXPECT_EQ(semaphore.available_permits(), 1U);
  moved = std::move(*semaphore.try_acquire());  // assigning gives the old permit back
  EXPECT_EQ(semaphore.available_permits(), 1U);
}

TEST(SemaphoreTest, ZeroPermitsNeverGrant) {
  Semaphore semaphore(0);
  EXPECT_EQ(semaphore.available_permits(), 0U);
  EXPECT_FALSE(semaphore.try_acquire().has_value());
}

TEST(SemaphoreTest, WaitersAreServedInTheOrderTheyBeganToWait) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&semaphore, &order, i]() -> Task<void> {
          auto permit = co_await semaphore.acquire();
          EXPECT_TRUE(permit.has_value());
          order.push_back(i);
        },
        LogCompletion{"waiter"});
    io.poll();  // each waiter parks before the next one starts
  }
  EXPECT_TRUE(order.empty());
  held.reset();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(semaphore.available_permits(), 1U);
}

TEST(SemaphoreTest, APermitFreedWhileSomeoneWaitsGoesToTheWaiterNotToTryAcquire) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  std::optional<Semaphore::Permit> waiter_permit;
  asio::co_spawn(
      io, [&]() -> Task<void> { waiter_permit = co_await semaphore.acquire(); }, LogCompletion{"waiter"});
  io.poll();
  held.reset();
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_EQ(semaphore.available_permits(), 0U);
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(waiter_permit.has_value());
}

TEST(SemaphoreTest, ACancelledWaitGivesNoneAndLeavesThePermitsAsTheyWere) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  asio::cancellation_signal cancel;
  std::optional<std::optional<Semaphore::Permit>> outcome;
  asio::co_spawn(
      io, [&]() -> Task<void> { outcome.emplace(co_await semaphore.acquire()); },
      asio::bind_cancellation_slot(cancel.slot(), LogCompletion{"waiter"}));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  held.reset();
  EXPECT_EQ(semaphore.available_permits(), 1U);
}

// The first waiter's cancellation is on its way when the permit is freed and handed to it: it
// keeps the permit, and when it drops it the second waiter gets it; no permit is lost.
TEST(SemaphoreTest, APermitHandedToAWaiterBeingCancelledIsKeptAndPassedOn) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  asio::cancellation_signal cancel_first;
  std::optional<bool> first_got_permit;
  std::optional<bool> second_got_permit;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto permit = co_await semaphore.acquire();
        first_got_permit = permit.has_value();
      },
      asio::bind_cancellation_slot(cancel_first.slot(), LogCompletion{"first waiter"}));
  io.poll();
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto permit = co_await semaphore.acquire();
        second_got_permit = permit.has_value();
      },
      LogCompletion{"second waiter"});
  io.poll();
  // The cancellation reaches the first waiter's sleep through its executor: one handler runs
  // it, and the waiter's resumption is then queued but has not run when the permit is freed.
  cancel_first.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll_one();
  held.reset();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(first_got_permit, true);
  EXPECT_EQ(second_got_permit, true);
  EXPECT_EQ(semaphore.available_permits(), 1U);
}

TEST(SemaphoreTest, PermitsAndWaitsOutliveTheSemaphoreObject) {
  asio::io_context io;
  auto semaphore = std::make_unique<Semaphore>(1);
  auto held = semaphore->try_acquire();
  bool waiter_got_permit = false;
  asio::co_spawn(
      io,
      [&waiter_got_permit, &semaphore]() -> Task<void> {
        auto permit = co_await semaphore->acquire();
        waiter_got_permit = permit.has_value();
      },
      LogCompletion{"waiter"});
  io.poll();
  semaphore.reset();
  held.reset();
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(waiter_got_permit);
}

// Many coroutines on several threads go through a section bounded by three permits; never more
// than three are inside at once, and every permit is back at the end.
TEST(SemaphoreTest, BoundsTheHoldersAcrossThreads) {
  constexpr std::size_t kPermits = 3;
  constexpr int kTasks = 32;
  asio::io_context io(4);
  Semaphore semaphore(kPermits);
  std::atomic<std::size_t> inside{0};
  std::atomic<std::size_t> most_inside{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (int round = 0; round < 20; ++round) {
            auto permit = co_await semaphore.acquire();
            EXPECT_TRUE(permit.has_value());
            const std::size_t now = ++inside;
            std::size_t seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            // Let other coroutines run while this one holds the permit.
            auto executor = co_await asio::this_coro::executor;
            co_await asio::post(executor, asio::use_awaitable);
            --inside;
          }
          ++finished;
        },
        LogCompletion{"holder"});
  }
  {
    std::vector<std::jthread> runners;
    for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run_for(30s); });
  }
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_LE(most_inside.load(), kPermits);
  EXPECT_EQ(semaphore.available_permits(), kPermits);
}

}  // namespace
}  // namespace agent_async
