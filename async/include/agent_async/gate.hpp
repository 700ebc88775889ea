#pragma once

// A gate for shutting a service down: each piece of work in flight (a connection, a request)
// holds the gate while it runs; closing the gate refuses new holders and waits until the last
// holder has let go. A service stops accepting, closes its gate and so knows when its work has
// finished. The gate neither cancels nor interrupts anything itself: telling the holders to end
// is the service's part.

#include <cstddef>
#include <memory>
#include <optional>

#include "agent_async/task.hpp"

namespace agent_async {

class Gate {
 public:
  struct State;

  // One holding of the gate, released when the holder is destroyed. Move-only; may be moved to
  // and destroyed on any thread, and may outlive the gate.
  class Holder {
   public:
    Holder(Holder&& other) noexcept = default;
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder();

   private:
    friend class Gate;
    explicit Holder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<State> state_;
  };

  // An open gate with no holder.
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A new holder while the gate is open; none once `close` has begun. Thread-safe; never waits.
  [[nodiscard]] std::optional<Holder> enter() const;

  // Closes the gate and completes once no holder is left: at once when none is held now. Later
  // calls to `enter` get nothing. At most one coroutine closes a gate; the gate must outlive the
  // wait. Call it from a coroutine on an io_context; it never blocks a thread and ignores
  // cancellation.
  [[nodiscard]] Task<void> close() const;

  // The number of holders now. Thread-safe.
  [[nodiscard]] std::size_t holders() const;

  // Whether `close` has begun. Thread-safe.
  [[nodiscard]] bool is_closed() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent_async
