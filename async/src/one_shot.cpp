#include "agent_async/one_shot.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "doorbell.hpp"

namespace agent_async {

namespace asio = boost::asio;
using boost::system::error_code;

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

// Named rather than anonymous: the frame of `OneShotCore::wait` holds these types.

// One wait of `wait_async` while it sleeps: the doorbell it sleeps on, its place among the slot's
// waiters and the deadline's timer. It is held by its own sleep (the bell's sleeper), so a wait
// that is never woken goes with its io_context, as a sleeping coroutine does.
struct OneShotWaiter {
  OneShotWaiter(std::shared_ptr<OneShotCore::State> slot_state, const asio::any_io_executor& executor,
                OneShotCore::Delivery delivery, asio::cancellation_slot cancel_slot)
      : state(std::move(slot_state)), bell(executor), deliver(std::move(delivery)), slot(cancel_slot) {}
  OneShotWaiter(const OneShotWaiter&) = delete;
  OneShotWaiter& operator=(const OneShotWaiter&) = delete;
  ~OneShotWaiter() {
    std::lock_guard lock(state->mutex);
    state->waiting.unpark(sleeper);
  }

  std::shared_ptr<OneShotCore::State> state;
  Doorbell bell;
  Sleeper sleeper;
  // The deadline rings the same bell, so the sleep is one operation; the timer goes with the wait.
  std::optional<asio::steady_timer> alarm;
  OneShotCore::Delivery deliver;
  asio::cancellation_slot slot;
};

// The wait's sleep: woken, it delivers the outcome, or sleeps again when the ring brought none.
struct OneShotWaitStep {
  std::unique_ptr<OneShotWaiter> waiter;

  // Puts the wait to sleep on its bell.
  static void sleep(std::unique_ptr<OneShotWaiter> waiter) {
    OneShotWaiter& sleeping = *waiter;
    auto home = asio::prefer(sleeping.bell.executor(), asio::execution::outstanding_work.tracked);
    park_sleeper(sleeping.bell, OneShotWaitStep{std::move(waiter)}, std::move(home), sleeping.slot);
  }

  void operator()(error_code error) {
    const bool cancelled = static_cast<bool>(error);
    const bool timed_out = !cancelled && waiter->alarm && deadline_passed(waiter->bell);
    std::optional<OneShotCore::Outcome> outcome;
    {
      OneShotCore::State& state = *waiter->state;
      std::lock_guard lock(state.mutex);
      if (state.complete) {
        // A completion that came meanwhile wins over the deadline or the cancellation.
        outcome = state.take();
      } else if (cancelled || timed_out) {
        outcome = std::unexpected(timed_out ? OneShotError::timed_out : OneShotError::cancelled);
      } else {
        state.waiting.park(waiter->sleeper, waiter->bell);
      }
    }
    if (!outcome) {
      sleep(std::move(waiter));
      return;
    }
    OneShotCore::Delivery deliver = std::move(waiter->deliver);
    waiter.reset();
    deliver(std::move(*outcome));
  }
};

// `wait_async` as an Asio operation completing with `void(Outcome)`. The cancellation slot is
// `slot`, not the completion handler's.
template <class Token>
auto async_wait_outcome(OneShotCore& core, asio::any_io_executor executor, asio::cancellation_slot slot,
                        std::optional<OneShotDeadline> deadline, Token&& token) {
  auto initiate = [&core](auto handler, asio::any_io_executor home, asio::cancellation_slot cancel_slot,
                          std::optional<OneShotDeadline> until) {
    core.wait_async(
        [handler = std::move(handler)](OneShotCore::Outcome outcome) mutable { std::move(handler)(std::move(outcome)); },
        home, cancel_slot, until);
  };
  return asio::async_initiate<Token, void(OneShotCore::Outcome)>(initiate, token, std::move(executor), slot, deadline);
}

void OneShotCore::wait_async(Delivery deliver, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                             std::optional<OneShotDeadline> deadline) {
  auto waiter = std::make_unique<OneShotWaiter>(state_, executor, std::move(deliver), slot);
  std::optional<Outcome> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->complete) {
      ready = state_->take();
    } else {
      state_->waiting.park(waiter->sleeper, waiter->bell);
    }
  }
  if (ready) {
    Delivery delivery = std::move(waiter->deliver);
    waiter.reset();
    asio::post(executor, [delivery = std::move(delivery), outcome = std::move(*ready)]() mutable {
      delivery(std::move(outcome));
    });
    return;
  }
  if (deadline) {
    waiter->alarm.emplace(executor, *deadline);
    arm_deadline(waiter->bell, *waiter->alarm);
  }
  OneShotWaitStep::sleep(std::move(waiter));
}

Task<OneShotCore::Outcome> OneShotCore::wait(bool cancellable, std::optional<OneShotDeadline> deadline) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->complete) {
      co_return state_->take();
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
  asio::cancellation_slot slot;
  if (ends_on_cancellation) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    slot = cancellation.slot();
  }
  co_return co_await async_wait_outcome(*this, executor, slot, deadline, asio::deferred);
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
