#pragma once

// Test helpers that run coroutines to completion on a private io_context within a bounded
// deadline: one task on the calling thread, or many tasks at once on several threads, so that
// operations of a shared object really overlap.

#include <chrono>
#include <cstddef>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/task.hpp"

namespace agent_runtime::test_support {

inline constexpr std::chrono::seconds kTaskDeadline{60};

// Runs `task` until it completes or the deadline passes; its value, or none after a time-out
// (a test failure is recorded then).
template <typename T>
std::optional<T> run_task(agent_async::Task<T> task, std::chrono::seconds deadline = kTaskDeadline) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&, task = std::move(task)]() mutable -> agent_async::Task<void> { out.emplace(co_await std::move(task)); },
      agent_async::LogCompletion{"test task"});
  io.run_for(deadline);
  if (!out) ADD_FAILURE() << "the task did not finish within " << deadline.count() << " s";
  return out;
}

// Runs a task that yields nothing; false after a time-out (a test failure is recorded then).
inline bool run_void_task(agent_async::Task<void> task, std::chrono::seconds deadline = kTaskDeadline) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io, [&, task = std::move(task)]() mutable -> agent_async::Task<void> {
        co_await std::move(task);
        done = true;
      },
      agent_async::LogCompletion{"test task"});
  io.run_for(deadline);
  if (!done) ADD_FAILURE() << "the task did not finish within " << deadline.count() << " s";
  return done;
}

// Returns once every callable handed to `pool` before the call has returned, and its
// completion has been posted to the executor that awaits it. Lets a test stop and destroy an
// io_context whose coroutines may still have blocking work under way: that work's completion
// must reach the context while it is alive. The pool's threads all hold one callable each at
// once, which they can only take once each callable ahead of it is done.
inline void drain(agent_async::BlockingPool& pool) {
  // Shared, since a thread may still be inside `count_down` when the waiter returns.
  struct Latches {
    explicit Latches(std::ptrdiff_t threads) : all_held(threads), released(threads) {}
    std::latch all_held;
    std::latch released;
  };
  const auto threads = static_cast<std::ptrdiff_t>(pool.size());
  auto latches = std::make_shared<Latches>(threads);
  for (std::ptrdiff_t i = 0; i < threads; ++i) {
    pool.post([latches] {
      latches->all_held.arrive_and_wait();
      latches->released.count_down();
    });
  }
  latches->released.wait();
}

// Starts every task at once on one io_context run by `threads` threads and waits for all of
// them; the values come in the order of `tasks`, none for a task that did not finish in time.
template <typename T>
std::vector<std::optional<T>> run_concurrently(std::vector<agent_async::Task<T>> tasks, std::size_t threads,
                                               std::chrono::seconds deadline = kTaskDeadline) {
  boost::asio::io_context io(static_cast<int>(threads));
  std::mutex mutex;
  std::vector<std::optional<T>> out(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(
        io, [&, i, task = std::move(tasks[i])]() mutable -> agent_async::Task<void> {
          T value = co_await std::move(task);
          std::lock_guard lock(mutex);
          out[i].emplace(std::move(value));
        },
        agent_async::LogCompletion{"concurrent test task"});
  }
  {
    std::vector<std::jthread> runners;
    for (std::size_t i = 0; i < threads; ++i) runners.emplace_back([&io, deadline] { io.run_for(deadline); });
  }
  for (const auto& value : out) {
    if (!value) ADD_FAILURE() << "a task did not finish within " << deadline.count() << " s";
  }
  return out;
}

// Starts `task` on `io`, which another thread runs, and returns the future of its value; for
// values that are not default-constructible, which Asio's use_future cannot carry.
template <typename T>
std::future<T> spawn_future(boost::asio::io_context& io, agent_async::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  boost::asio::co_spawn(
      io, [promise, task = std::move(task)]() mutable -> agent_async::Task<void> {
        T value = co_await std::move(task);
        promise->set_value(std::move(value));
      },
      agent_async::LogCompletion{"test task"});
  return future;
}

}  // namespace agent_runtime::test_support
