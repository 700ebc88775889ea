#pragma once

// A one-shot slot from any thread to one coroutine: a thread completes it once, with a value
// (`fire`) or without one (`close`), and the coroutine that waits for it is resumed on its own
// executor (at once when the slot completed before the wait began). The first completion wins;
// later ones change nothing. `OneShot<>` carries no value and is a plain signal; `OneShot<T>`
// hands its value to the waiter (a request's reply, an approval's decision). Completing and the
// end of the wait synchronise, so the waiter sees every write made before the completion.
//
// Three waits: `wait` ignores cancellation (for a waiter that must see the outcome, because the
// completing side writes memory the waiter owns); `wait_cancellable` ends early when the waiting
// coroutine is cancelled through its cancellation slot, so the slot can be raced against other
// work; `wait_until` is the cancellable wait that also ends at a deadline (a request's reply
// against its time limit, an approval against its expiry), racing one timer without spawning a
// task. While a coroutine waits, its executor counts as busy, so its io_context's `run` does not
// return early. The slot holds no executor and no lock while nobody waits.
//
// The waits of `OneShot<T>` are templates defined in one_shot_impl.hpp, which the source files
// that await them include (it brings Asio's coroutine type); everyone else needs only this header.
// A wait keeps no coroutine frame of its own while it sleeps: its doorbell, its place in line and
// its deadline's timer are one small object held by the sleep, and `wait_async` hands the outcome
// to a completion with no coroutine at all.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent_async/task.hpp"

namespace boost::asio {
class cancellation_slot;
}  // namespace boost::asio

namespace agent_async {

// Why a wait ended without a value.
enum class OneShotError : unsigned char {
  closed,     // completed by `close`, or the value was handed to an earlier wait. Final.
  cancelled,  // the waiting coroutine was cancelled (`wait_cancellable`, `wait_until`); the
              // slot may still complete later.
  timed_out,  // the deadline came first (`wait_until` only); the slot may still complete later.
};

// The instants a deadline wait is given.
using OneShotDeadline = std::chrono::steady_clock::time_point;

namespace detail {

// The state a slot's completing side and its waiter share, for values of any type; written once,
// in one_shot.cpp. The value is held as a type-erased owning pointer.
class OneShotCore {
 public:
  using Item = std::shared_ptr<void>;
  using Outcome = std::expected<Item, OneShotError>;
  // The state a slot's completing side and its waiter share (one_shot.cpp).
  struct State;

  OneShotCore();
  ~OneShotCore();
  OneShotCore(const OneShotCore&) = delete;
  OneShotCore& operator=(const OneShotCore&) = delete;

  // Completes the slot with `item` (a value, or null for a signal) or, when `closing`, without
  // one. True when this call completed it; false when it was complete already (`item` is then
  // destroyed here, after the lock is released). With `here`, the waiter is rung as
  // `Doorbell::ring_here` does, once the lock is released.
  bool complete(Item item, bool closing, bool here = false);
  // The outcome when the slot is complete (the value is handed out once); none while it is not.
  [[nodiscard]] std::optional<Outcome> try_take();
  // Waits for the outcome; ends with `cancelled` on cancellation only when `cancellable`, and
  // with `timed_out` at `deadline` when one is given (a deadline wait is always cancellable).
  [[nodiscard]] Task<Outcome> wait(bool cancellable, std::optional<OneShotDeadline> deadline);

  // What ends a wait made with `wait_async`: called once, with the outcome.
  using Delivery = std::move_only_function<void(Outcome)>;
  // Waits for the outcome with no coroutine: `deliver` is called once on `executor` (the
  // waiter's own; it counts as busy meanwhile) with the outcome, posted there when the slot is
  // complete already; with `cancelled` when `slot` (when connected) is cancelled first; with
  // `timed_out` once `deadline` (when given) has passed first. A completion that comes before the
  // waiter resumes wins over both. `executor` must belong to an io_context; one wait at a time.
  void wait_async(Delivery deliver, const boost::asio::any_io_executor& executor, boost::asio::cancellation_slot slot,
                  std::optional<OneShotDeadline> deadline);

 private:
  std::shared_ptr<State> state_;
};

// What one-shots of every value type share: the state and closing without a value.
class OneShotBase {
 public:
  OneShotBase() : core_(std::make_shared<OneShotCore>()) {}
  OneShotBase(const OneShotBase&) = delete;
  OneShotBase& operator=(const OneShotBase&) = delete;

  // Completes the slot without a value: the wait ends with `closed`. True when this call
  // completed it, false when it was complete already. Thread-safe; never blocks on the waiter.
  // The object may be destroyed by the resumed waiter as soon as this call has begun.
  bool close() {
    const std::shared_ptr<OneShotCore> core = core_;
    return core->complete(nullptr, true);
  }

 protected:
  ~OneShotBase() = default;

  // Completes the slot with `item`, as `close` does without one; with `here`, resumes the waiter
  // as `OneShot<T>::fire_inline` says.
  bool complete_with(OneShotCore::Item item, bool here = false) {
    const std::shared_ptr<OneShotCore> core = core_;
    return core->complete(std::move(item), false, here);
  }

  std::shared_ptr<OneShotCore> core_;
};

}  // namespace detail

template <class T = void>
class OneShot : public detail::OneShotBase {
 public:
  using Result = std::expected<T, OneShotError>;

  // Completes the slot with `value`: resumes the waiting coroutine, or lets the next wait
  // complete at once. True when this call completed it; false (and `value` is dropped) when it
  // was complete already. Thread-safe; never blocks on the waiter. The object may be destroyed
  // by the resumed waiter as soon as this call has begun.
  bool fire(T value) { return complete_with(std::make_shared<T>(std::move(value))); }

  // As `fire`, except that a waiter whose executor may run on this thread now (this thread runs
  // its io_context and, for a strand, the strand is not busy on another thread) is resumed here,
  // before this call returns, and runs until its next wait; any other waiter is resumed as by
  // `fire`. For a completing side on the hot path (a reply read from a socket resuming its
  // request) that holds no lock the waiter may take and expects to be re-entered by it.
  bool fire_inline(T value) { return complete_with(std::make_shared<T>(std::move(value)), true); }

  // The outcome when the slot is complete, none while it is not. Never waits. The value is
  // handed out once: a later `try_wait` or wait reports `closed`.
  [[nodiscard]] std::optional<Result> try_wait() {
    auto outcome = core_->try_take();
    if (!outcome) return std::nullopt;
    return to_result(std::move(*outcome));
  }

  // Completes with the value, or with `closed`, once the slot is complete; cancellation of the
  // waiting coroutine is ignored. At most one coroutine waits at a time; the object must outlive
  // the wait. Call it from a coroutine on an io_context; it never blocks a thread.
  [[nodiscard]] Task<Result> wait();

  // As `wait`, but also completes with `cancelled` when the waiting coroutine is cancelled
  // through its cancellation slot before the slot completed (a value that arrived first is still
  // handed out).
  [[nodiscard]] Task<Result> wait_cancellable();

  // As `wait_cancellable`, but also completes with `timed_out` once `deadline` has passed; the
  // outcome is taken at once when the slot is already complete, even when the deadline has
  // passed too. A slot that completes at the same moment as the deadline may go either way.
  // `agent_async::deadline_after` gives a saturated deadline.
  [[nodiscard]] Task<Result> wait_until(OneShotDeadline deadline);

  // `wait_until` with no coroutine, for a waiter that is told of the outcome rather than
  // awaiting it: `deliver` is called once with the outcome, on `executor`, as
  // `detail::OneShotCore::wait_async` says (cancelled through `slot` when it is connected).
  // Defined in one_shot_impl.hpp.
  void wait_async(std::move_only_function<void(Result)> deliver, const boost::asio::any_io_executor& executor,
                  boost::asio::cancellation_slot slot, OneShotDeadline deadline);

 private:
  static Result to_result(detail::OneShotCore::Outcome outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(*static_cast<T*>(outcome->get()));
  }

  Task<Result> wait_as(bool cancellable, std::optional<OneShotDeadline> deadline);
};

template <>
class OneShot<void> : public detail::OneShotBase {
 public:
  using Result = std::expected<void, OneShotError>;

  // Fires the signal: resumes the waiting coroutine, or lets the next wait complete at once.
  // True when this call completed the slot; a second call does nothing and returns false.
  // Thread-safe, as `OneShot<T>::fire`.
  bool fire() { return complete_with(nullptr); }

  // As `OneShot<T>::try_wait`; a fired signal reports success to every wait.
  [[nodiscard]] std::optional<Result> try_wait() {
    auto outcome = core_->try_take();
    if (!outcome) return std::nullopt;
    if (!*outcome) return Result(std::unexpected(outcome->error()));
    return Result();
  }

  // As `OneShot<T>::wait`, `OneShot<T>::wait_cancellable` and `OneShot<T>::wait_until`.
  [[nodiscard]] Task<Result> wait();
  [[nodiscard]] Task<Result> wait_cancellable();
  [[nodiscard]] Task<Result> wait_until(OneShotDeadline deadline);

 private:
  Task<Result> wait_as(bool cancellable, std::optional<OneShotDeadline> deadline);
};

}  // namespace agent_async
