#include "agent_async/one_shot.hpp"

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "doorbell.hpp"

namespace agent_async {

namespace asio = boost::asio;

namespace detail {

struct OneShotCore::State {
  std::mutex mutex;
  // Set once, by the first completion.
  bool complete = false;
  // The completion's outcome until a wait takes it; `closed` once taken or when closed.
  Outcome outcome = std::unexpected(OneShotError::closed);
  // A signal's outcome is not taken: every wait after the fire succeeds.
  bool is_signal = false;
  SleeperList waiting;

  Outcome take() {
    if (is_signal || !outcome) return outcome;
    return std::exchange(outcome, std::unexpected(OneShotError::closed));
  }
};

OneShotCore::OneShotCore() : state_(std::make_shared<State>()) {}

OneShotCore::~OneShotCore() = default;

bool OneShotCore::complete(Item item, bool closing, bool here) {
  // A copy of the state, because the waiter may destroy the slot once resumed.
  const std::shared_ptr<State> state = state_;
  // The waiter rung here, once the lock is released: it runs inline and may look at the slot.
  std::shared_ptr<BellState> ring_here;
  {
    std::lock_guard lock(state->mutex);
    if (state->complete) {
      return false;
    }
    state->complete = true;
    if (!closing) {
      state->is_signal = item == nullptr;
      state->outcome = std::move(item);
    }
    if (here) {
      if (Doorbell* first = state->waiting.take_first()) ring_here = first->state();
    }
    state->waiting.wake_all();
  }
  if (ring_here) ring_bell(ring_here, true);
  return true;
}

std::optional<OneShotCore::Outcome> OneShotCore::try_take() {
  std::lock_guard lock(state_->mutex);
  if (!state_->complete) {
    return std::nullopt;
  }
  return state_->take();
}

Task<OneShotCore::Outcome> OneShotCore::wait(bool cancellable, std::optional<OneShotDeadline> deadline) {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->complete) {
      co_return state->take();
    }
  }
  auto executor = co_await asio::this_coro::executor;
  Doorbell bell(std::move(executor));
  Sleeper sleeper;
  const ParkedGuard guard(state->mutex, state->waiting, sleeper);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->complete) {
        co_return state->take();
      }
      state->waiting.park(sleeper, bell);
    }
    SleepEnd end = SleepEnd::rung;
    if (deadline) {
      end = co_await sleep_on_until(bell, *deadline);
    } else if (cancellable) {
      const bool rung = co_await sleep_on(bell);
      end = rung ? SleepEnd::rung : SleepEnd::cancelled;
    } else {
      co_await sleep_through_cancellation(bell);
    }
    if (end != SleepEnd::rung) {
      // A completion that came meanwhile wins over the deadline or the cancellation.
      std::lock_guard lock(state->mutex);
      if (state->complete) {
        co_return state->take();
      }
      co_return std::unexpected(end == SleepEnd::timed_out ? OneShotError::timed_out : OneShotError::cancelled);
    }
  }
}

}  // namespace detail

Task<OneShot<void>::Result> OneShot<void>::wait_as(bool cancellable, std::optional<OneShotDeadline> deadline) {
  const std::shared_ptr<detail::OneShotCore> core = core_;
  auto outcome = co_await core->wait(cancellable, deadline);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return Result();
}

Task<OneShot<void>::Result> OneShot<void>::wait() { return wait_as(false, std::nullopt); }

Task<OneShot<void>::Result> OneShot<void>::wait_cancellable() { return wait_as(true, std::nullopt); }

Task<OneShot<void>::Result> OneShot<void>::wait_until(OneShotDeadline deadline) { return wait_as(true, deadline); }

}  // namespace agent_async
