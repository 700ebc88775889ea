#pragma once

// An asynchronous reader-writer lock: any number of coroutines hold it for reading at once, or one
// holds it for writing. A coroutine that has to wait sleeps on its own executor and holds no
// thread. The lock guards no value of its own; it sits beside the data it protects, and only the
// holder of a guard touches that data.
//
// Turns alternate so that neither side starves: a reader that arrives while a writer holds the
// lock or waits for it queues behind that writer; when a writer lets go, every reader waiting at
// that moment enters together, and the next writer follows once they have all left. Writers enter
// one at a time in the order they began to wait. The lock is handed over directly on release, so
// a late arrival never overtakes a coroutine that was woken for it.
//
// Unlike the mutexes of the standard library, a guard may be held across `co_await` and released
// on another thread than the one that took it.

#include <memory>
#include <optional>
#include <utility>

#include "agent_async/task.hpp"

namespace agent_async {

class RwLock {
 public:
  struct State;

  // The right to read (`Exclusive` false) or to write, held until the guard is destroyed.
  // Move-only; a moved-from guard holds nothing.
  template <bool Exclusive>
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class RwLock;
    explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<State> state_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Takes the lock for reading, waiting while a writer holds it or waits for it. Completes with
  // the guard, or with none when the waiting coroutine is cancelled through its cancellation slot
  // before the lock was handed to it (a lock handed over first is kept and returned). Call it from
  // a coroutine on an io_context; it never blocks a thread. Guards may outlive the lock object.
  [[nodiscard]] Task<std::optional<ReadGuard>> read();

  // Takes the lock for writing, waiting while anyone holds it or an earlier writer waits.
  // Completes as `read` does.
  [[nodiscard]] Task<std::optional<WriteGuard>> write();

  // The lock for reading when it can be had now (no writer holds it or waits); none otherwise.
  // Never waits; thread-safe.
  [[nodiscard]] std::optional<ReadGuard> try_read();

  // The lock for writing when nobody holds it or waits for it now; none otherwise. Never waits;
  // thread-safe.
  [[nodiscard]] std::optional<WriteGuard> try_write();

 private:
  // The lock of `state`, for writing when `Exclusive`, waiting as `read` says.
  template <bool Exclusive>
  static Task<std::optional<Guard<Exclusive>>> take(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// Both kinds are instantiated once, in rw_lock.cpp.
extern template class RwLock::Guard<false>;
extern template class RwLock::Guard<true>;

}  // namespace agent_async
