/*
 * Counts the holders admitted through a gate and lets a closer wait until all of them have gone.
 * Gate and each Holder share one State through a shared_ptr, under its mutex; once closed, enter
 * admits nobody, so the count only falls. Whichever of close or the last release sees closed with
 * zero holders fires drained.
 */
#include "agent_async/gate.hpp"

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "agent_async/one_shot.hpp"

namespace agent_async {

struct Gate::State {
  std::mutex mutex;
  std::size_t holders = 0;
  bool closed = false;
  // Fired when the gate is closed and its last holder has let go.
  OneShot<> drained;
};

// Releasing the old hold first keeps the count from leaking one holder per overwrite.
Gate::Holder& Gate::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Gate::Holder::~Holder() { release(); }

void Gate::Holder::release() noexcept {
  if (!state_) return;
  // Moving state_ out makes any later release, such as the destructor's, do nothing.
  const std::shared_ptr<State> state = std::move(state_);
  bool last = false;
  {
    std::lock_guard lock(state->mutex);
    --state->holders;
    last = state->closed && state->holders == 0;
  }
  // Fired outside the lock: the resumed closer may run at once on this thread.
  if (last) state->drained.fire();
}

Gate::Gate() : state_(std::make_shared<State>()) {}

Gate::~Gate() = default;

std::optional<Gate::Holder> Gate::enter() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  ++state_->holders;
  return Holder(state_);
}

Task<void> Gate::close() const {
  bool empty = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    empty = state_->holders == 0;
  }
  // With no holders left, nobody else would fire drained, so the closer fires it before waiting.
  if (empty) state_->drained.fire();
  const auto drained = co_await state_->drained.wait();
  static_cast<void>(drained);
}

std::size_t Gate::holders() const {
  std::lock_guard lock(state_->mutex);
  return state_->holders;
}

bool Gate::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace agent_async
