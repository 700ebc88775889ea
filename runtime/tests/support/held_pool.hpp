#pragma once

// A pool's threads held by the test: work handed to the pool meanwhile waits behind them, so a
// test can see what a caller does while its work has not run yet, then let it run.

#include <cstddef>
#include <future>

#include "agent_async/blocking_pool.hpp"

namespace agent_runtime::test_support {

class HeldPool {
 public:
  // Occupies `threads` threads of `pool` (its size, for all of them) until `release`, at the
  // latest until this goes; the pool must outlive it.
  HeldPool(agent_async::BlockingPool& pool, std::size_t threads) {
    const std::shared_future<void> held = release_.get_future().share();
    for (std::size_t i = 0; i < threads; ++i) pool.post([held] { held.wait(); });
  }
  explicit HeldPool(agent_async::BlockingPool& pool) : HeldPool(pool, pool.size()) {}
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  ~HeldPool() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace agent_runtime::test_support
