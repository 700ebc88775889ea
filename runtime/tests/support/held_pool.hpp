#pragma once

// Holds the one thread of a thread pool from construction until `release` (or the holder's end),
// so that a test sees what waits for the pool meanwhile and what does not. The holder must go
// before anything that waits for the pool's work (a runtime served to tests does at its end).

#include <future>

#include "agent_async/blocking_pool.hpp"

namespace agent_runtime::test_support {

class HeldPool {
 public:
  // Returns once the pool's thread runs the holding callable.
  explicit HeldPool(agent_async::BlockingPool& pool) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    pool.post([&started, released = released_] {
      started.set_value();
      released.wait();
    });
    running.wait();
  }
  ~HeldPool() { release(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  // Lets the thread go; the callables handed to the pool meanwhile run in their order.
  void release() {
    if (released_now_) return;
    released_now_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_now_ = false;
};

}  // namespace agent_runtime::test_support
