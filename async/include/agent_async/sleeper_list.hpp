#pragma once

// The list of coroutines sleeping on one of this library's primitives (a queue, a notification,
// a broadcast channel, a reader-writer lock, a semaphore). A primitive keeps its state under its
// own mutex; a coroutine that has to wait makes a doorbell and a `Sleeper` on its own frame, parks
// them here (under that mutex), releases the mutex and sleeps on the doorbell. Whoever changes the
// state wakes the sleepers it means to, still under the mutex. The doorbell itself, an Asio
// object, is defined with the primitives' sources; this header needs none of Asio.

namespace agent_async::detail {

// A doorbell on which one coroutine sleeps for the length of one wait (doorbell.hpp, private).
struct Doorbell;

// One coroutine's entry in a primitive's list of sleepers. It lives on the sleeper's frame; the
// list only links it. Every member is guarded by the owning primitive's mutex.
struct Sleeper {
  Doorbell* bell = nullptr;
  Sleeper* prev = nullptr;
  Sleeper* next = nullptr;
  bool parked = false;
};

// A first-in first-out list of sleepers. Not thread-safe: the owner's mutex guards it.
class SleeperList {
 public:
  // Appends `sleeper` (ringing `bell` when woken); nothing when it is parked already.
  void park(Sleeper& sleeper, Doorbell& bell) noexcept { link(sleeper, bell, false); }
  // Puts `sleeper` first in line, for a woken sleeper that found it still has to wait.
  void park_first(Sleeper& sleeper, Doorbell& bell) noexcept { link(sleeper, bell, true); }
  // Takes `sleeper` out; nothing when it is not parked.
  void unpark(Sleeper& sleeper) noexcept;
  // Unparks the oldest sleeper and rings it; false when there is none.
  bool wake_first() noexcept;
  // Unparks the oldest sleeper without ringing it and returns its doorbell, for a waker that
  // rings it once the owner's mutex is released; null when there is none.
  Doorbell* take_first() noexcept;
  // Unparks and rings every sleeper.
  void wake_all() noexcept;
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

 private:
  void link(Sleeper& sleeper, Doorbell& bell, bool at_front) noexcept;

  Sleeper* head_ = nullptr;
  Sleeper* tail_ = nullptr;
};

}  // namespace agent_async::detail
