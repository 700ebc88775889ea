#pragma once

// A wake-up call for one coroutine that sleeps until there is work for it, rung by the code that
// hands it that work on the same executor: a run's main loop, woken by the run's own dispatches
// as they finish. A ring while the coroutine sleeps resumes it on the ringing thread, before the
// ring returns, when that thread may run the coroutine's executor now (otherwise the wake-up is
// posted there); a ring while it does not sleep is kept for its next sleep. Nothing is carried
// but the fact of the ring: the woken coroutine looks at its own state for what changed.
//
// Unlike a channel, ringing needs no post and no system call when the ringing code runs where
// the sleeper does, and a sleep keeps no coroutine frame of its own (`async_wait`). The sleeper
// is known to its io_context while it sleeps, so tearing the io_context down frees it as it does
// every other waiting coroutine.

#include <functional>
#include <memory>

#include "agent_async/task.hpp"

namespace boost::asio {
class cancellation_slot;
}  // namespace boost::asio

namespace boost::system {
class error_code;
}  // namespace boost::system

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

  // The end of a sleep made with `wait_async`: success when rung, operation_aborted when
  // cancelled.
  using Resumption = std::move_only_function<void(boost::system::error_code)>;
  // `wait` with no coroutine: parks `resume`, called once on the signal's executor (which counts
  // as busy meanwhile) when the signal is rung (posted there at once when a ring came since the
  // last sleep), or with operation_aborted when `slot` (when connected) is cancelled first. A
  // sleeper that is already cancelled is not looked at: check first. One sleeper at a time.
  void wait_async(Resumption resume, boost::asio::cancellation_slot slot);

  // `wait_async` as an Asio operation completing with `void(boost::system::error_code)`, for a
  // coroutine that awaits it through `asio::deferred` and so keeps no frame of the sleep's own;
  // the cancellation slot is the completion handler's. Defined in wake_signal_impl.hpp.
  template <class Token>
  auto async_wait(Token&& token);

  // Wakes the sleeper as the header says; the caller must hold no lock the sleeper may take and
  // must expect to be re-entered by it. Never blocks; thread-safe.
  void ring() noexcept;

 private:
  std::unique_ptr<detail::Doorbell> bell_;
};

}  // namespace agent_async
