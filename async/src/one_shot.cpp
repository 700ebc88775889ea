#include "agent_async/one_shot.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  // A deadline wait is cancellable too. A coroutine cancelled before it got here does not sleep.
  const bool ends_on_cancellation = cancellable || deadline.has_value();
  if (ends_on_cancellation) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(OneShotError::cancelled);
    }
  }
  auto executor = co_await asio::this_coro::executor;
  Doorbell bell(std::move(executor));
  Sleeper sleeper;
  const ParkedGuard guard(state->mutex, state->waiting, sleeper);
  // The deadline rings the same bell, so the sleep is one operation; the timer goes with this
  // frame.
  std::optional<asio::steady_timer> alarm;
  if (deadline) {
    alarm.emplace(bell.executor(), *deadline);
    arm_deadline(bell, *alarm);
  }
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->complete) {
        co_return state->take();
      }
      state->waiting.park(sleeper, bell);
    }
    bool cancelled = false;
    if (ends_on_cancellation) {
      auto [error] = co_await async_sleep(bell, asio::as_tuple(asio::use_awaitable));
      cancelled = static_cast<bool>(error);
    } else {
      auto [error] = co_await async_sleep(
          bell, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      static_cast<void>(error);
    }
    const bool timed_out = !cancelled && deadline && deadline_passed(bell);
    if (cancelled || timed_out) {
      // A completion that came meanwhile wins over the deadline or the cancellation.
      std::lock_guard lock(state->mutex);
      if (state->complete) {
        co_return state->take();
      }
      co_return std::unexpected(timed_out ? OneShotError::timed_out : OneShotError::cancelled);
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
