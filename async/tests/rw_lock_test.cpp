/*
 * Checks RwLock's rules through its try_read/try_write calls and its awaitable read/write calls.
 * Readers share the lock and a writer holds it alone. A guard releases exactly once, even after a
 * move. Waiting coroutines are admitted in a fixed order. The queued tests drive an io_context
 * with poll(), so each coroutine parks before the next is spawned; this fixes the queue order the
 * expectations rely on. Turns and spawn_taker show who got the lock and when, and a test releases
 * held guards by clearing the vectors that own them.
 */
#include "agent_async/rw_lock.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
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

TEST(RwLockTest, ReadersShareAndAWriterIsAlone) {
  RwLock lock;
  {
    // Two read guards live together here, and a writer is refused while either one exists.
    auto first = lock.try_read();
    auto second = lock.try_read();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(lock.try_write().has_value());
  }
  {
    // A write guard shuts out both kinds of caller until its scope ends.
    auto writer = lock.try_write();
    ASSERT_TRUE(writer.has_value());
    EXPECT_FALSE(lock.try_read().has_value());
    EXPECT_FALSE(lock.try_write().has_value());
  }
  // Every guard from both scopes is gone, so the lock is fully free again.
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLockTest, AMovedGuardReleasesOnce) {
  RwLock lock;
  auto writer = lock.try_write();
  ASSERT_TRUE(writer.has_value());
  // The moved-from optional is reset next. The read still failing afterward shows that resetting
  // it did not release the write lock; only resetting the moved-to copy does.
  std::optional<RwLock::WriteGuard> moved(std::move(*writer));
  writer.reset();
  EXPECT_FALSE(lock.try_read().has_value());
  moved.reset();
  auto reader = lock.try_read();
  ASSERT_TRUE(reader.has_value());
  // The same check for a read guard by move construction: other keeps the read held to the end of
  // the test, so the write stays refused.
  RwLock::ReadGuard other = std::move(*reader);
  reader.reset();
  EXPECT_FALSE(lock.try_write().has_value());
}

// Records the order in which coroutines got the lock, and lets a test release it step by step.
struct Turns {
  // Names in the order each coroutine's lock call completed, which is the order the lock admitted
  // them.
  std::vector<std::string> order;
  // Guards kept here keep holding the lock, and clearing a vector releases all of its guards at
  // once.
  std::vector<std::optional<RwLock::ReadGuard>> readers;
  std::vector<std::optional<RwLock::WriteGuard>> writers;
};

// Starts a coroutine that takes the lock with `take` (RwLock::read or RwLock::write), notes its
// name in `turns` once it holds it, and keeps the guard in `guards`.
template <class Guard>
void spawn_taker(asio::io_context& io, RwLock& lock, Task<std::optional<Guard>> (RwLock::*take)(), Turns& turns,
                 std::vector<std::optional<Guard>>& guards, std::string name) {
  // The lambda captures lock, turns and guards by reference, so all three must stay alive for as
  // long as the coroutine can run.
  asio::co_spawn(
      io,
      [&lock, take, &turns, &guards, name]() -> Task<void> {
        // The result is an optional guard, and it is stored as it comes, empty or not.
        auto guard = co_await (lock.*take)();
        turns.order.push_back(name);
        guards.push_back(std::move(guard));
      },
      LogCompletion{name});
}

void spawn_reader(asio::io_context& io, RwLock& lock, Turns& turns, std::string name) {
  spawn_taker(io, lock, &RwLock::read, turns, turns.readers, std::move(name));
}

void spawn_writer(asio::io_context& io, RwLock& lock, Turns& turns, std::string name) {
  spawn_taker(io, lock, &RwLock::write, turns, turns.writers, std::move(name));
}

TEST(RwLockTest, AWaitingWriterHoldsBackNewReaders) {
  asio::io_context io;
  RwLock lock;
  Turns turns;
  auto early = lock.try_read();
  ASSERT_TRUE(early.has_value());
  spawn_writer(io, lock, turns, "writer");
  // poll runs the writer until it parks behind the held read guard.
  io.poll();
  // Only readers hold the lock, yet a new reader is refused because a writer is waiting.
  EXPECT_FALSE(lock.try_read().has_value());
  spawn_reader(io, lock, turns, "late reader");
  io.poll();
  // Nobody has been admitted: the writer waits for the early reader, and the late reader waits
  // behind the writer.
  EXPECT_TRUE(turns.order.empty());

  // Dropping the only read guard admits the waiting writer ahead of the late reader.
  early.reset();
  io.poll();
  EXPECT_EQ(turns.order, std::vector<std::string>{"writer"});
  // Releasing the writer's guard lets the next poll admit the late reader.
  turns.writers.clear();
  io.poll();
  EXPECT_EQ(turns.order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(RwLockTest, ReadersWaitingWhenAWriterLeavesEnterTogetherBeforeTheNextWriter) {
  asio::io_context io;
  RwLock lock;
  Turns turns;
  auto first_writer = lock.try_write();
  ASSERT_TRUE(first_writer.has_value());
  // Each spawn is polled before the next one, so the wait queue is reader 1, writer 2, reader 3,
  // writer 4.
  spawn_reader(io, lock, turns, "reader 1");
  io.poll();
  spawn_writer(io, lock, turns, "writer 2");
  io.poll();
  spawn_reader(io, lock, turns, "reader 3");
  io.poll();
  spawn_writer(io, lock, turns, "writer 4");
  io.poll();
  EXPECT_TRUE(turns.order.empty());

  first_writer.reset();
  io.poll();
  // When the first writer leaves, both waiting readers enter together, although writer 2 queued
  // between them.
  EXPECT_EQ(turns.order, (std::vector<std::string>{"reader 1", "reader 3"}));
  turns.readers.clear();
  io.poll();
  // Only after both readers leave does writer 2 get in, and writer 4 follows it separately.
  EXPECT_EQ(turns.order, (std::vector<std::string>{"reader 1", "reader 3", "writer 2"}));
  turns.writers.clear();
  io.poll();
  EXPECT_EQ(turns.order, (std::vector<std::string>{"reader 1", "reader 3", "writer 2", "writer 4"}));
}

TEST(RwLockTest, ACancelledWaitGetsNothingAndLetsTheReadersBehindItIn) {
  asio::io_context io;
  RwLock lock;
  Turns turns;
  auto holder = lock.try_read();
  ASSERT_TRUE(holder.has_value());
  asio::cancellation_signal cancel;
  std::optional<bool> writer_got_it;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto guard = co_await lock.write();
        writer_got_it = guard.has_value();
      },
      asio::bind_cancellation_slot(cancel.slot(), LogCompletion{"cancelled writer"}));
  io.poll();
  spawn_reader(io, lock, turns, "reader behind the writer");
  io.poll();
  // The reader is held back only by the waiting writer, because the lock itself is held just for
  // reading.
  EXPECT_TRUE(turns.order.empty());

  // Terminal cancellation ends the writer's wait with an empty guard. The reader queued behind it
  // is then admitted at once.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(writer_got_it, false);
  EXPECT_EQ(turns.order, std::vector<std::string>{"reader behind the writer"});
  holder.reset();
  turns.readers.clear();
  // With both read guards dropped, the cancelled writer left nothing held.
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLockTest, AGuardMayBeReleasedOnAnotherThread) {
  asio::io_context io;
  RwLock lock;
  auto writer = lock.try_write();
  ASSERT_TRUE(writer.has_value());
  bool read = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto guard = co_await lock.read();
        read = guard.has_value();
      },
      LogCompletion{"reader"});
  io.poll();
  // The write guard is dropped on a separate thread while io is not running, and the parked reader
  // must still be resumed by io.
  std::jthread([&writer] { writer.reset(); }).join();
  // poll ran out of work and left io stopped, so restart is needed before run_for. The 5 s bound
  // ends the test if the reader never resumes.
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(read);
}

// Many coroutines on several threads: a writer never sees another holder, and readers do overlap.
TEST(RwLockTest, WritersAreExclusiveUnderContention) {
  asio::io_context io(4);
  RwLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 40;
  constexpr int kRounds = 50;
  for (int task = 0; task < kTasks; ++task) {
    // Every fourth task writes: 10 writers and 30 readers, each taking the lock 50 times.
    const bool writes = task % 4 == 0;
    asio::co_spawn(
        io,
        [&, writes]() -> Task<void> {
          auto executor = co_await asio::this_coro::executor;
          for (int round = 0; round < kRounds; ++round) {
            if (writes) {
              auto guard = co_await lock.write();
              // A nonzero result from fetch_add means another writer was already inside, and any
              // reader inside also counts as a violation.
              if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
              // Posting suspends the task while it still holds the guard, so tasks on other
              // threads get a chance to collide.
              co_await asio::post(executor, asio::use_awaitable);
              writers_inside.fetch_sub(1);
            } else {
              auto guard = co_await lock.read();
              readers_inside.fetch_add(1);
              if (writers_inside.load() != 0) ++violations;
              co_await asio::post(executor, asio::use_awaitable);
              readers_inside.fetch_sub(1);
            }
          }
          ++done;
        },
        LogCompletion{"contender"});
  }
  {
    // The jthreads join when this block closes, so the checks below run only after all four
    // run_for calls have returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run_for(60s); });
  }
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(violations.load(), 0);
  // Every task has destroyed its guards, so the lock can be taken for writing.
  EXPECT_TRUE(lock.try_write().has_value());
}

}  // namespace
}  // namespace agent_async
