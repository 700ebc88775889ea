#pragma once

// A pool of one thread that a test holds until it releases it, to give a server (or an outbox) as
// its CPU pool: work handed to the pool waits until the release, then runs in the order it was
// handed over. Lets a test see what goes on while work of the pool is pending, without timing.

#include <future>
#include <memory>
#include <mutex>

#include "agent_async/blocking_pool.hpp"

namespace agent_runtime::test_support {

class HeldPool {
 public:
  HeldPool() {
    pool_->post([released = released_] { released.wait(); });
  }
  // Releases the pool and joins its thread.
  ~HeldPool() {
    release();
    pool_->join();
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  // Lets the pool run what it was handed and what comes later. Later calls do nothing.
  void release() {
    std::call_once(once_, [this] { release_.set_value(); });
  }
  // Releases the pool and returns once everything handed to it before the call has run.
  void finish() {
    release();
    std::promise<void> done;
    auto finished = done.get_future();
    pool_->post([&done] { done.set_value(); });
    finished.wait();
  }

  const std::shared_ptr<agent_async::BlockingPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<agent_async::BlockingPool> pool_ = std::make_shared<agent_async::BlockingPool>(1);
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
};

}  // namespace agent_runtime::test_support
