#include "agent_async/notify.hpp"

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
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

// A watch's place among the listeners: a doorbell whose sleeper is the callback, parked like a
// waiting coroutine's.
struct Notify::Watch::Parked {
  Parked(std::shared_ptr<State> notify, const boost::asio::any_io_executor& executor)
      : state(std::move(notify)), bell(executor) {}
  ~Parked() {
    {
      std::lock_guard lock(state->mutex);
      state->waiting.unpark(sleeper);
    }
    // A wake-up posted already finds no callback to call.
    bell.withdraw();
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  std::shared_ptr<State> state;
  detail::Doorbell bell;
  detail::Sleeper sleeper;
};

Notify::Watch::Watch(std::unique_ptr<Parked> parked) : parked_(std::move(parked)) {}
Notify::Watch::Watch(Watch&&) noexcept = default;
Notify::Watch& Notify::Watch::operator=(Watch&&) noexcept = default;
Notify::Watch::~Watch() = default;

Notify::Watch Notify::Listener::watch(const boost::asio::any_io_executor& executor, std::function<void()> callback) const {
  auto parked = std::make_unique<Watch::Parked>(state_, executor);
  auto home = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.untracked);
  {
    std::lock_guard lock(state_->mutex);
    // Parked before the check, under the lock: a notification from now on rings the bell, and
    // one that came already rings it here.
    state_->waiting.park(parked->sleeper, parked->bell);
    if (state_->generation != seen_) {
      state_->waiting.unpark(parked->sleeper);
      parked->bell.ring();
    }
  }
  detail::park_sleeper(
      parked->bell,
      [callback = std::move(callback)](boost::system::error_code error) {
        if (!error) callback();
      },
      std::move(home), boost::asio::cancellation_slot());
  return Watch(std::move(parked));
}

}  // namespace agent_async
