#pragma once

// A wake-up call for one coroutine that sleeps until there is work for it, rung by the code that
// hands it that work on the same executor: a run's main loop, woken by the run's own dispatches
// as they finish. A ring while the coroutine sleeps resumes it on the ringing thread, before the
// ring returns, when that thread may run the coroutine's executor now (otherwise the wake-up is
// posted there); a ring while it does not sleep is kept for its next sleep. Nothing is carried
// but the fact of the ring: the woken coroutine looks at its own state for what changed.
//
// Unlike a channel, ringing needs no post and no system call when the ringing code runs where
// the sleeper does. The sleeper is known to its io_context while it sleeps, so tearing the
// io_context down frees it as it does every other waiting coroutine.

#include <memory>

#include "agent_async/task.hpp"

namespace agent_async {

namespace detail {
struct Doorbell;
}  // namespace detail

class WakeSignal {
 public:
  // A signal whose sleeper runs on `executor` (the coroutine's own executor: its strand, or its
  // io_context's). Cannot fail.
  explicit WakeSignal(const boost::asio::any_io_executor& executor);
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Sleeps until the signal is rung (at once when a ring came since the last sleep) and returns
  // true, or returns false when the sleeping coroutine is cancelled through its cancellation
  // slot (also when it was cancelled before it got here). One sleeper at a time, on the
  // executor the signal was made with; the signal must outlive the sleep.
  [[nodiscard]] Task<bool> wait();

  // Wakes the sleeper as the header says; the caller must hold no lock the sleeper may take and
  // must expect to be re-entered by it. Never blocks; thread-safe.
  void ring() noexcept;

 private:
  std::unique_ptr<detail::Doorbell> bell_;
};

}  // namespace agent_async
