#pragma once

// A hold on a blocking pool, for tests that show the io_context goes on while work waits for a
// pool: each of the pool's threads is given a callable that waits until the hold is released, so
// work handed to the pool meanwhile waits in its queue. Going away releases the hold and waits
// until the work handed over meanwhile has ended and posted its completion; so a test declares
// the hold after the runtime whose io_context that work resumes.

#include <cstddef>
#include <future>
#include <memory>
#include <utility>

#include "agent_async/blocking_pool.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::test_support {

class PoolHold {
 public:
  explicit PoolHold(std::shared_ptr<agent_async::BlockingPool> pool) : pool_(std::move(pool)) {
    for (std::size_t i = 0; i < pool_->size(); ++i) pool_->post([opened = opened_] { opened.wait(); });
  }
  ~PoolHold() {
    release();
    drain(*pool_);
  }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

  // Lets the pool's threads go on; later calls do nothing.
  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
  }

 private:
  std::shared_ptr<agent_async::BlockingPool> pool_;
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  bool released_ = false;
};

}  // namespace agent_runtime::test_support
