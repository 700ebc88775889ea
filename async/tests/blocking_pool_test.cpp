#include "agent_async/blocking_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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
