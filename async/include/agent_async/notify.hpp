#pragma once

// A notification handle that wakes the coroutines listening at the moment it fires: a run's
// cancellation signal, held by whoever may cancel the run and listened to by the run. A listener
// is registered when it is made (`listen`), not when it starts waiting, so a notification that
// comes between the two is not lost; a notification given before a listener exists is not seen
// by it. Notifying is cheap, never waits and may happen from any thread, any number of times.

#include <cstdint>
#include <functional>
#include <memory>

#include "agent_async/task.hpp"

namespace agent_async {

class Notify {
 public:
  struct State;

  // A callback parked among the listeners in place of a waiting coroutine (see `Listener::watch`).
  class Watch;

  // One registration. Move-only; its wait may run on any io_context.
  class Listener {
   public:
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Completes with true once `notify_waiters` was called after this listener was made (at
    // once when it was already), or with false when the waiting coroutine is cancelled through
    // its cancellation slot. Call it from a coroutine on an io_context; one wait at a time.
    [[nodiscard]] Task<bool> wait();
    // True when a notification came after this listener was made. Never waits.
    [[nodiscard]] bool notified() const;

    // Calls `callback` once on `executor` (posted there) when a notification comes after this
    // listener was made, or at once (still posted) when one came already; for a task that must
    // react to the notification while it waits for other things, with no coroutine of its own
    // waiting for it. Destroying the watch (on `executor`, or before it can run there) withdraws
    // the callback: it is not called from then on. The listener may go away before the watch.
    [[nodiscard]] Watch watch(const boost::asio::any_io_executor& executor, std::function<void()> callback) const;

   private:
    friend class Notify;
    Listener(std::shared_ptr<State> state, std::uint64_t generation) : state_(std::move(state)), seen_(generation) {}

    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  class Watch {
   public:
    Watch(Watch&&) noexcept;
    Watch& operator=(Watch&&) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    friend class Listener;
    struct Parked;
    explicit Watch(std::unique_ptr<Parked> parked);

    std::unique_ptr<Parked> parked_;
  };

  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // A listener that the next notification wakes. Thread-safe.
  [[nodiscard]] Listener listen() const;

  // Wakes every listener made before this call; later listeners wait for the next call.
  // Thread-safe; never waits.
  void notify_waiters() noexcept;

  // True once `notify_waiters` has been called at least once: the notification is recorded
  // before the listeners are woken, so a handle used for one purpose (a run's cancellation) can
  // be asked whether it fired before anyone listened. Thread-safe; never waits.
  [[nodiscard]] bool has_notified() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent_async
