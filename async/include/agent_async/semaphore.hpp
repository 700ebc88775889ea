#pragma once

// A counting semaphore for coroutines: it bounds how many holders may be inside a section at
// once (the calls in flight to one worker). A holder owns a `Permit`, a move-only guard that
// gives its permit back when it is destroyed. A coroutine that finds no permit free waits
// without blocking its thread; waiters are served in the order they began to wait, and a freed
// permit goes to the first of them, never to a later `try_acquire`. Permits keep the
// semaphore's state alive, so a permit may outlive the `Semaphore` it came from.
//
// The semaphore holds no executor: a waiting coroutine sleeps on the executor it runs on. There
// is no way to close it or to change the number of permits after it is made.

#include <cstddef>
#include <memory>
#include <optional>

#include "agent_async/task.hpp"

namespace agent_async {

class Semaphore {
 public:
  struct State;

  // The right to be inside the bounded section. Move-only; destroying a permit that was not
  // moved from gives it back (to the first waiter, if any). A moved-from permit may only be
  // destroyed or assigned to. Thread-safe against the semaphore's other operations.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<State> state_;
  };

  // A semaphore with `permits` permits free (0 makes every acquisition wait forever).
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody waits for one; none otherwise. Never waits.
  // Thread-safe.
  [[nodiscard]] std::optional<Permit> try_acquire();

  // A permit, waiting until one is free and every earlier waiter was served. Completes with
  // none when the wait is cancelled through the awaiting coroutine's cancellation slot before a
  // permit was handed to it (a permit handed over first is kept and returned). Call it from a
  // coroutine on an io_context; it never blocks a thread. The semaphore may be destroyed while
  // the wait is in progress.
  [[nodiscard]] Task<std::optional<Permit>> acquire();

  // The number of permits free now (not held and not promised to a woken waiter). Thread-safe;
  // the answer may be stale as soon as it is returned.
  [[nodiscard]] std::size_t available_permits() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent_async
