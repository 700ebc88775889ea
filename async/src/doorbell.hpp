#pragma once

// The sleeping place of one waiting coroutine, shared by the async primitives of this library
// (sleeper_list.hpp says how they park it). A plain ring never runs the sleeper inline: it posts a
// small wake-up that holds only the bell's state, and the wake-up resumes the sleeper on its own
// executor. So waking needs no executor of the waker's, and a ring costs the waker one post. A
// ring "here" resumes the sleeper on the ringing thread when that thread may run the sleeper's
// executor now (the hot paths: a worker's answer resuming the run that waits for it), and posts
// only when it may not.
//
// Teardown: an io_context destroyed while coroutines sleep destroys their frames, and a frame's
// destructors may ring other bells (a semaphore permit given back, a queue released). Every
// sleeping coroutine is listed with a service of its io_context, which takes all of them out
// before it destroys any; a ring that comes meanwhile finds no sleeper and does nothing, and a
// wake-up posted then is dropped without touching a frame. Nothing here depends on the order in
// which the io_context shuts its services down.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "agent_async/sleeper_list.hpp"
#include "agent_async/task.hpp"

namespace agent_async::detail {

// What a bell's ring, its wake-up, its sleeper's cancellation and the io_context's teardown
// share (doorbell.cpp).
struct BellState;
struct BellList;

// The completion of a sleeping coroutine: resumes it with the outcome of its sleep.
using Resumption = std::move_only_function<void(boost::system::error_code)>;

struct Doorbell {
  // A bell for one coroutine running on `executor` (the coroutine's own executor).
  explicit Doorbell(boost::asio::any_io_executor executor);
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Wakes the sleeper, or makes its next sleep return at once. Rings after the first one before
  // the sleeper woke are lost, which is harmless: a woken sleeper looks at the state again.
  // Thread-safe; never blocks and never runs the sleeper inline.
  void ring() noexcept;

  // Wakes the sleeper as `ring` does, except that a sleeper whose executor may run on this
  // thread now (this thread runs its io_context and, for a strand, the strand is not busy on
  // another thread) is resumed here, before this call returns, and runs until its next wait. The
  // caller must hold no lock the sleeper may take, and must expect to be re-entered by it.
  // Thread-safe; never blocks.
  void ring_here() noexcept;

  // Takes the sleeper out without waking it and destroys it: a wake-up already posted finds
  // nobody, and nothing of the sleeper runs from then on. For a sleeper that is a callback rather
  // than a coroutine (a watch), withdrawn by its owner.
  void withdraw() noexcept;

  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  [[nodiscard]] const std::shared_ptr<BellState>& state() const noexcept { return state_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<BellState> state_;
  // The bells of the executor's io_context, where this one is listed while it lives; kept by the
  // bell, so a bell that outlives its io_context finds the list closed rather than gone.
  std::shared_ptr<BellList> bells_;
};

// Rings the bell whose state is `state` as `Doorbell::ring` does, or as `Doorbell::ring_here`
// when `here`; for a waker that took the state while the bell was parked under the primitive's
// lock and rings once that lock is released (the doorbell itself may be gone by then; its state
// is not). Rings nobody when the sleep has ended meanwhile: the ring is then kept for the next
// sleep on the same bell.
void ring_bell(const std::shared_ptr<BellState>& state, bool here) noexcept;

// Takes a sleeper out of its list when its wait ends, however it ends (also when the waiting
// coroutine is destroyed without being resumed because its io_context shut down), so that nobody
// rings a doorbell that is gone. Declare it after the doorbell and the sleeper.
class ParkedGuard {
 public:
  ParkedGuard(std::mutex& mutex, SleeperList& list, Sleeper& sleeper) noexcept
      : mutex_(mutex), list_(list), sleeper_(sleeper) {}
  ParkedGuard(const ParkedGuard&) = delete;
  ParkedGuard& operator=(const ParkedGuard&) = delete;
  ~ParkedGuard() {
    std::lock_guard lock(mutex_);
    list_.unpark(sleeper_);
  }

 private:
  std::mutex& mutex_;
  SleeperList& list_;
  Sleeper& sleeper_;
};

// Parks `resume` as the one sleeper of `bell`, to be called on `home` (which the caller has
// made count as outstanding work) with success when the bell is rung (posted at once when a ring
// came first), or with operation_aborted when `slot` (when connected) is cancelled. For
// `async_sleep`; must run on the executor the doorbell was made with.
void park_sleeper(const Doorbell& bell, Resumption resume, boost::asio::any_io_executor home,
                  boost::asio::cancellation_slot slot);

// Puts the awaiting coroutine to sleep on `bell`: one operation of Asio's and no coroutine of
// its own, for the primitives' waits. It completes with success when the bell is rung (at once
// when a ring came first) and with operation_aborted when cancelled through the completion's
// cancellation slot (bind an empty slot to ignore cancellation).
template <class Token>
auto async_sleep(const Doorbell& bell, Token&& token) {
  auto initiate = [](auto handler, const Doorbell* sleeping_on) {
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler, sleeping_on->executor()),
                                    boost::asio::execution::outstanding_work.tracked);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    park_sleeper(*sleeping_on,
                 [handler = std::move(handler)](boost::system::error_code error) mutable { std::move(handler)(error); },
                 std::move(home), slot);
  };
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(initiate, token, &bell);
}

// Makes `timer` ring `bell` when it expires, and marks that the deadline passed
// (`deadline_passed`). The timer's handler holds only the bell's state: the timer may be a local
// of the sleeping coroutine's frame, which cancels it when it goes.
void arm_deadline(const Doorbell& bell, boost::asio::steady_timer& timer);

// True once the timer `arm_deadline` set on `bell` has expired.
[[nodiscard]] bool deadline_passed(const Doorbell& bell);

// Sleeps on `bell` until it is rung. Returns true when it was rung, false when the wait was
// cancelled through the awaiting coroutine's cancellation slot (also when the coroutine was
// cancelled before it got here). Must run on the executor the doorbell was made with.
[[nodiscard]] Task<bool> sleep_on(Doorbell& bell);

// Sleeps on `bell` until it is rung, whatever happens to the awaiting coroutine's cancellation
// slot meanwhile. Must run on the executor the doorbell was made with.
[[nodiscard]] Task<void> sleep_through_cancellation(Doorbell& bell);

// How a sleep with a deadline ended.
enum class SleepEnd : unsigned char { rung, timed_out, cancelled };

// Sleeps on `bell` until it is rung, `deadline` passes, or the awaiting coroutine is cancelled
// through its cancellation slot (also before it got here); a timer rings the bell at the
// deadline, no task is spawned. After it returns, the timer may still ring the bell once (a ring
// the caller treats as any other). Must run on the executor the doorbell was made with.
[[nodiscard]] Task<SleepEnd> sleep_on_until(Doorbell& bell, std::chrono::steady_clock::time_point deadline);

}  // namespace agent_async::detail
