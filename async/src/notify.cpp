#include "agent_async/notify.hpp"

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "doorbell.hpp"

namespace agent_async {

namespace asio = boost::asio;

struct Notify::State {
  mutable std::mutex mutex;
  // The number of notifications so far; a listener is woken once it differs from the number it
  // saw when it was made.
  std::uint64_t generation = 0;
  detail::SleeperList waiting;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() = default;

Notify::Listener Notify::listen() const {
  std::lock_guard lock(state_->mutex);
  return Listener(state_, state_->generation);
}

void Notify::notify_waiters() noexcept {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->waiting.wake_all();
}

bool Notify::has_notified() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != 0;
}

Notify::Listener::~Listener() = default;

bool Notify::Listener::notified() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != seen_;
}

Task<bool> Notify::Listener::wait() {
  if (notified()) {
    co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  detail::Doorbell bell(std::move(executor));
  detail::Sleeper sleeper;
  const detail::ParkedGuard guard(state_->mutex, state_->waiting, sleeper);
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->generation != seen_) {
        co_return true;
      }
      state_->waiting.park(sleeper, bell);
    }
    const bool rung = co_await detail::sleep_on(bell);
    if (!rung) {
      co_return notified();
    }
  }
}

}  // namespace agent_async
