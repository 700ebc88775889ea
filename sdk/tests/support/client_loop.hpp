#pragma once

// Test support: an io_context run by two threads of its own, on which a test runs client
// coroutines and waits for their result, at most kBound (a test then fails on the missing value
// instead of hanging). Transport tasks that outlive a client are destroyed with the loop.

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/awaitable.hpp>

#include "agent_async/task.hpp"

namespace agent_sdk::test_support {

class ClientLoop {
 public:
  static constexpr std::chrono::seconds kBound{60};

  ClientLoop() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ClientLoop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

  template <class T>
  std::optional<T> run(agent_async::Task<T> task) {
    auto future = boost::asio::co_spawn(io_, held(std::move(task)), boost::asio::use_future);
    if (future.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  boost::asio::io_context& io() { return io_; }

 private:
  // The task's value in a default-constructible holder, as a future needs.
  template <class T>
  static agent_async::Task<std::optional<T>> held(agent_async::Task<T> task) {
    co_return co_await std::move(task);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace agent_sdk::test_support
