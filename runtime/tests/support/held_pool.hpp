#pragma once

// A pool's threads held by the test: work handed to the pool meanwhile waits behind them, so a
// test can see what a caller (and the io_context) does while that work has not run yet, then let
// it run, without timing. Construction returns once every held thread is held. Going away releases the hold and waits until the work handed over
// meanwhile has run and posted its completion; so a test declares the hold after the runtime
// whose io_context that work resumes.

#include <cstddef>
#include <future>
#include <latch>
#include <memory>

#include "agent_async/blocking_pool.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::test_support {

class HeldPool {
 public:
  // A pool of one thread of its own, held; `pool()` gives it to the code under test.
  HeldPool() : owned_(std::make_shared<agent_async::BlockingPool>(1)), pool_(owned_.get()) { hold(1); }
  // `threads` of `pool`'s threads held; the pool must outlive this.
  HeldPool(agent_async::BlockingPool& pool, std::size_t threads) : pool_(&pool) { hold(threads); }
  // Every thread of `pool` held.
  explicit HeldPool(agent_async::BlockingPool& pool) : HeldPool(pool, pool.size()) {}
  explicit HeldPool(const std::shared_ptr<agent_async::BlockingPool>& pool) : HeldPool(*pool) {}
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  ~HeldPool() {
    finish();
    if (owned_) owned_->join();
  }

  // Lets the held threads go on; later calls do nothing.
  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
  }
  // Releases the hold and returns once everything handed to the pool before the call has run.
  void finish() {
    release();
    drain(*pool_);
  }

  // The pool of its own (none when an outside pool is held).
  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& pool() const { return owned_; }

 private:
  void hold(std::size_t threads) {
    const auto held = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) {
      pool_->post([held, opened = opened_] {
        held->count_down();
        opened.wait();
      });
    }
    held->wait();
  }

  std::shared_ptr<agent_async::BlockingPool> owned_;
  agent_async::BlockingPool* pool_;
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  bool released_ = false;
};

}  // namespace agent_runtime::test_support
