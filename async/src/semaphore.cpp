#include "agent_async/semaphore.hpp"

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "doorbell.hpp"

namespace agent_async {

namespace asio = boost::asio;

struct Semaphore::State {
  explicit State(std::size_t permits) : available(permits) {}

  mutable std::mutex mutex;
  // Permits nobody holds and nobody was promised. A permit given back while coroutines wait
  // goes straight to the first of them (the one `wake_first` takes out of `waiting`), never
  // through this count, so no `try_acquire` can take it first.
  std::size_t available;
  detail::SleeperList waiting;

  // Gives one permit back: to the first waiter when there is one, else to the free count.
  // Call with `mutex` held.
  void give_back() noexcept {
    if (!waiting.wake_first()) {
      ++available;
    }
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() noexcept {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->give_back();
  }
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->waiting.empty()) {
    return std::nullopt;
  }
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  if (auto permit = try_acquire()) {
    co_return permit;
  }
  // The waiter keeps the state alive itself, so the semaphore object may go away meanwhile.
  const std::shared_ptr<State> state = state_;
  auto executor = co_await asio::this_coro::executor;
  detail::Doorbell bell(std::move(executor));
  detail::Sleeper sleeper;
  const detail::ParkedGuard guard(state->mutex, state->waiting, sleeper);
  {
    std::lock_guard lock(state->mutex);
    // A permit may have come back while the doorbell was made.
    if (state->available > 0 && state->waiting.empty()) {
      --state->available;
      co_return Permit(state);
    }
    state->waiting.park(sleeper, bell);
  }
  co_await detail::sleep_on(bell);
  std::lock_guard lock(state->mutex);
  // Only `give_back` takes a waiter out of the list, and then the permit is this waiter's: a
  // permit handed over before a cancellation took effect is kept and returned.
  if (!sleeper.parked) {
    co_return Permit(state);
  }
  state->waiting.unpark(sleeper);
  co_return std::nullopt;
}

}  // namespace agent_async
