#pragma once

// The blocking pool: a fixed set of threads, apart from the io_context's, on which blocking
// work runs (database drivers, password hashing, child processes). A coroutine hands a callable
// to `run` and is resumed on its own executor once the callable has returned; the I/O threads
// never block. Handing work over never waits for a pool thread either: from a thread outside the
// pool it goes through an inbox that the pool's threads empty (see blocking_pool.cpp). The pool
// neither times out nor cancels a callable once it has started.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "agent_async/task.hpp"

namespace agent_async {

class BlockingPool {
 public:
  // Starts `threads` threads (at least one). Blocks until they exist. Throws std::system_error
  // when one cannot be started, once the threads started before it have ended, and when the
  // inbox's eventfd cannot be made.
  explicit BlockingPool(std::size_t threads);
  // Joins the pool (see `join`). Must not be called from one of the pool's own threads.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on one of the pool's threads and completes, on the awaiting coroutine's
  // executor, when it has returned. Callables run in the order they were handed over when a
  // thread is free. `work` must not throw (an exception escaping it ends the process, as any
  // exception escaping a thread does); it may refer to the awaiting coroutine's locals, which
  // stay alive until it has returned, as long as the io_context outlives the wait. Thread-safe.
  [[nodiscard]] Task<void> run(std::function<void()> work);

  // Hands `work` to one of the pool's threads and returns at once, without waiting for it; the
  // caller learns of its end by its own means. The same rules for `work` as for `run`, except
  // that it must not refer to anything that may end before it has returned. Thread-safe.
  void post(std::function<void()> work);

  // Waits for every callable already handed to the pool, then joins the threads. A callable
  // handed over afterwards never runs; it is destroyed with the pool. Calling it again does
  // nothing. Lets the owner of the process's runtime wait for blocking work at a moment of its
  // choosing while other holders keep the pool object alive. Must not be called from one of the
  // pool's own threads.
  void join();

  // The executor of the io_context the pool's threads run. A task started on it (on a strand of
  // it: several threads run it) may wait on descriptors and timers, which the threads serve
  // between callables, and holds no thread while it waits. What is handed to it from another
  // thread goes through the inbox, as `post` does; on a pool thread it behaves as the
  // io_context's own executor (a dispatch runs in place, a post is queued). Thread-safe.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  // The number of threads.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t size_;
};

// Hands `value` to `pool`, which destroys it on one of its threads: for a value whose destruction
// costs time that grows with it (a large document, a large mapping), so that the caller's thread
// does not pay it. After the pool was joined the value is destroyed with the pool. Thread-safe.
template <class T>
void destroy_on(BlockingPool& pool, T value) {
  pool.post([held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); });
}

}  // namespace agent_async
