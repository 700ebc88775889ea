#pragma once

// A one-shot signal from any thread to one coroutine: a thread fires it once, and the coroutine
// that waits for it is resumed on its own executor (at once when the signal fired before the
// wait began). The signal carries no value: the firing side writes its result into memory the
// waiter can read and then fires; firing and the end of the wait synchronise, so the waiter
// sees every write made before `fire`. While a coroutine waits, its executor counts as busy,
// so its io_context's `run` does not return early. A wait cannot be cancelled.

#include <memory>

#include "agent_async/task.hpp"

namespace agent_async {

class OneShot {
 public:
  OneShot();
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Fires the signal: resumes the waiting coroutine, or lets the next `wait` complete at once.
  // A second call does nothing. Thread-safe; never blocks on the waiter. The object may be
  // destroyed by the resumed waiter as soon as this call has begun.
  void fire();

  // Completes, on the awaiting coroutine's executor, once the signal has fired. At most one
  // coroutine waits at a time; the object must outlive the wait.
  [[nodiscard]] Task<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace agent_async
