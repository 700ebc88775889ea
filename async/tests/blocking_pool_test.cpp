#include "agent_async/blocking_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <chrono>
#include <memory>
#include <set>
#include <utility>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BlockingPoolTest, RunsWorkOffTheIoThreadAndResumesOnIt) {
  asio::io_context io;
  BlockingPool pool(2);
  std::thread::id io_thread;
  std::thread::id work_thread;
  std::thread::id resumed_thread;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        io_thread = std::this_thread::get_id();
        co_await pool.run([&] { work_thread = std::this_thread::get_id(); });
        resumed_thread = std::this_thread::get_id();
        done = true;
      },
      LogCompletion{"blocking pool test"});
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

TEST(BlockingPoolTest, ManyWaitersAllComplete) {
  asio::io_context io;
  BlockingPool pool(3);
  std::atomic<int> ran{0};
  int finished = 0;
  for (int i = 0; i < 32; ++i) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await pool.run([&] { ran.fetch_add(1); });
          ++finished;
        },
        LogCompletion{"blocking pool test"});
  }
  io.run_for(5s);
  EXPECT_EQ(ran.load(), 32);
  EXPECT_EQ(finished, 32);
}

TEST(BlockingPoolTest, PostRunsWorkOnAPoolThreadWithoutWaiting) {
  BlockingPool pool(1);
  std::promise<std::thread::id> ran_on;
  auto future = ran_on.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.post([&ran_on, released] {
    released.wait();
    ran_on.set_value(std::this_thread::get_id());
  });
  // `post` has returned while the work still waits for `release`.
  release.set_value();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// A value handed over with `destroy_on` is destroyed on a pool thread, whatever copies the
// hand-over makes, and exactly once.
TEST(BlockingPoolTest, DestroyOnFreesTheValueOnAPoolThread) {
  struct Recorder {
    std::shared_ptr<std::promise<std::thread::id>> destroyed_on = std::make_shared<std::promise<std::thread::id>>();
    Recorder() = default;
    Recorder(Recorder&& other) noexcept : destroyed_on(std::move(other.destroyed_on)) {}
    Recorder(const Recorder&) = delete;
    ~Recorder() {
      if (destroyed_on) destroyed_on->set_value(std::this_thread::get_id());
    }
  };
  BlockingPool pool(1);
  Recorder value;
  auto future = value.destroyed_on->get_future();
  destroy_on(pool, std::move(value));
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(BlockingPoolTest, JoinWaitsForHandedWorkAndRunsNothingAfterwards) {
  BlockingPool pool(2);
  std::atomic<int> ran{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  // One callable still waits when `join` starts; the others queue behind the two threads.
  for (int i = 0; i < 4; ++i) {
    pool.post([&ran, released] {
      released.wait();
      ran.fetch_add(1);
    });
  }
  std::thread releaser([&release] { release.set_value(); });
  pool.join();
  releaser.join();
  EXPECT_EQ(ran.load(), 4);

  pool.post([&ran] { ran.fetch_add(1); });
  pool.join();
  EXPECT_EQ(ran.load(), 4);
}

// Threads outside the pool hand their work over through an inbox of their own kind: what each
// of them hands over runs once, in the order it handed it over.
TEST(BlockingPoolTest, WorkHandedFromOtherThreadsRunsOnceInTheOrderEachHandedIt) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  BlockingPool pool(1);
  // Only the pool's one thread appends.
  std::vector<std::pair<int, int>> ran;
  std::vector<std::thread> handing;
  for (int t = 0; t < kThreads; ++t) {
    handing.emplace_back([&pool, &ran, t] {
      for (int i = 0; i < kEach; ++i) pool.post([&ran, t, i] { ran.emplace_back(t, i); });
    });
  }
  for (auto& thread : handing) thread.join();
  pool.join();
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : ran) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

// The pool's executor runs a function in place only on one of the pool's threads and only when
// blocking is allowed (dispatch); a post never runs in place, and nothing handed over from
// another thread runs on that thread. One pool thread: what did not run in place runs after.
TEST(BlockingPoolTest, TheExecutorRunsInPlaceOnlyOnAPoolThread) {
  BlockingPool pool(1);
  const asio::any_io_executor executor = pool.executor();

  std::promise<std::thread::id> dispatched_on;
  auto dispatched = dispatched_on.get_future();
  asio::dispatch(executor, [&dispatched_on] { dispatched_on.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(dispatched.wait_for(5s), std::future_status::ready);
  EXPECT_NE(dispatched.get(), std::this_thread::get_id());

  struct Seen {
    bool dispatch_ran_in_place = false;
    bool post_ran_in_place = false;
  };
  std::promise<Seen> seen;
  auto result = seen.get_future();
  std::promise<void> posted_ran;
  auto posted = posted_ran.get_future();
  asio::post(executor, [&seen, &posted_ran, executor] {
    Seen here;
    bool dispatched_here = false;
    asio::dispatch(executor, [&dispatched_here] { dispatched_here = true; });
    here.dispatch_ran_in_place = dispatched_here;
    auto posted_here = std::make_shared<bool>(false);
    asio::post(executor, [posted_here, &posted_ran] {
      *posted_here = true;
      posted_ran.set_value();
    });
    here.post_ran_in_place = *posted_here;
    seen.set_value(here);
  });
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const Seen here = result.get();
  EXPECT_TRUE(here.dispatch_ran_in_place);
  EXPECT_FALSE(here.post_ran_in_place);
  EXPECT_EQ(posted.wait_for(5s), std::future_status::ready);
}

// A task started on the pool's executor (a strand of it) waits on a timer there and goes on on a
// pool thread: the executor leads asio's I/O objects to the pool's io_context.
TEST(BlockingPoolTest, ATaskOnThePoolWaitsOnItsTimers) {
  BlockingPool pool(2);
  std::promise<std::thread::id> woke_on;
  asio::co_spawn(
      serial_executor(pool.executor()),
      [&woke_on]() -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        woke_on.set_value(std::this_thread::get_id());
      },
      LogCompletion{"blocking pool test"});
  auto woke = woke_on.get_future();
  ASSERT_EQ(woke.wait_for(5s), std::future_status::ready);
  EXPECT_NE(woke.get(), std::this_thread::get_id());
}

// Gives every new thread a large stack and leaves the process address space for about two more,
// so that starting many threads fails part way.
void leave_room_for_two_more_threads() {
  constexpr std::size_t kStackBytes = std::size_t{64} << 20;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 2 * kStackBytes + (kStackBytes / 2);
  const rlimit room{limit, limit};
  ::setrlimit(RLIMIT_AS, &room);
}

TEST(BlockingPoolTest, AThreadThatCannotStartFailsTheConstructionAfterTheStartedOnesEnd) {
  EXPECT_EXIT(
      {
        // A pool that hangs instead of failing ends here.
        ::alarm(60);
        leave_room_for_two_more_threads();
        try {
          BlockingPool pool(16);
          std::_Exit(1);
        } catch (const std::system_error&) {
          std::_Exit(0);
        } catch (...) {
          std::_Exit(2);
        }
      },
      testing::ExitedWithCode(0), "");
}

TEST(BlockingPoolTest, KeepsAtLeastOneThread) {
  BlockingPool pool(0);
  EXPECT_EQ(pool.size(), 1U);
}

}  // namespace
}  // namespace agent_async
