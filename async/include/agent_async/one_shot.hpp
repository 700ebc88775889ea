#pragma once

// A one-shot slot: one value, sent once from any thread, awaited by one coroutine. It joins a
// task to the one that waits for its result (a worker call and the dispatch that made it): the
// task's completion handler sends, the waiter sleeps until the value is there, a deadline passes
// or its own task is cancelled. A second send is refused. The slot holds no executor: the waiter
// sleeps on the executor it runs on.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "agent_async/task.hpp"

namespace agent_async {

// How a wait for a one-shot value ended.
enum class OneShotWait : unsigned char {
  ready,      // the value is there; `take` gives it
  timed_out,  // the deadline passed first
  cancelled,  // the waiting coroutine was cancelled through its cancellation slot
};

namespace detail {

// The value-type-free part of a one-shot slot; defined in one_shot.cpp.
class OneShotCore {
 public:
  using Item = std::shared_ptr<void>;
  using Deadline = std::chrono::steady_clock::time_point;

  OneShotCore();
  ~OneShotCore();
  OneShotCore(const OneShotCore&) = delete;
  OneShotCore& operator=(const OneShotCore&) = delete;

  // Stores `item` and wakes the waiter; false, dropping `item`, when a value was sent before.
  bool send(Item item) noexcept;
  // The value sent, moved out; null when none was sent yet or it was taken already.
  [[nodiscard]] Item take() noexcept;
  // Waits for a value; with a deadline, at most until then.
  [[nodiscard]] Task<OneShotWait> wait(std::optional<Deadline> deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail

// Shared between the sender and the waiter, usually as std::shared_ptr<OneShot<T>>. Thread-safe.
template <class T>
class OneShot {
 public:
  // Stores `value` and wakes the waiter. Returns false, dropping `value`, when a value was sent
  // before. Never waits.
  bool send(T value) noexcept { return core_.send(std::make_shared<T>(std::move(value))); }

  // The value sent, moved out of the slot; none when nothing was sent yet or it was taken.
  [[nodiscard]] std::optional<T> take() noexcept {
    auto item = core_.take();
    if (!item) return std::nullopt;
    return std::move(*static_cast<T*>(item.get()));
  }

  // Completes with `ready` once a value was sent (at once when it is there already), or with
  // `cancelled` when the waiting coroutine is cancelled through its cancellation slot. One
  // coroutine waits at a time; call it from a coroutine on an io_context. Returns a
  // Task<OneShotWait> (the type is deduced so that this header needs no Asio).
  [[nodiscard]] auto wait() { return core_.wait(std::nullopt); }
  // The same, ending with `timed_out` when `deadline` passes before a value is there.
  [[nodiscard]] auto wait_until(std::chrono::steady_clock::time_point deadline) { return core_.wait(deadline); }

 private:
  detail::OneShotCore core_;
};

}  // namespace agent_async
