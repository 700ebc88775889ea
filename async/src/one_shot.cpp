#include "agent_async/one_shot.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "doorbell.hpp"

namespace agent_async::detail {

namespace asio = boost::asio;

struct OneShotCore::State {
  std::mutex mutex;
  Item item;
  bool sent = false;
  SleeperList waiting;
};

OneShotCore::OneShotCore() : state_(std::make_unique<State>()) {}

OneShotCore::~OneShotCore() = default;

bool OneShotCore::send(Item item) noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->sent) {
    return false;
  }
  state_->sent = true;
  state_->item = std::move(item);
  state_->waiting.wake_all();
  return true;
}

OneShotCore::Item OneShotCore::take() noexcept {
  std::lock_guard lock(state_->mutex);
  return std::move(state_->item);
}

Task<OneShotWait> OneShotCore::wait(std::optional<Deadline> deadline) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sent) {
      co_return OneShotWait::ready;
    }
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return OneShotWait::cancelled;
  }
  auto executor = co_await asio::this_coro::executor;
  Doorbell bell(executor);
  Sleeper sleeper;
  const ParkedGuard guard(state_->mutex, state_->waiting, sleeper);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sent) {
      co_return OneShotWait::ready;
    }
    state_->waiting.park(sleeper, bell);
  }
  OneShotWait outcome = OneShotWait::ready;
  if (!deadline) {
    auto [error] = co_await bell.channel.async_receive(asio::as_tuple(asio::use_awaitable));
    outcome = error ? OneShotWait::cancelled : OneShotWait::ready;
  } else {
    asio::steady_timer timer(executor, *deadline);
    auto [order, receive_error, timer_error] =
        co_await asio::experimental::make_parallel_group(bell.channel.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
    static_cast<void>(timer_error);
    if (order[0] == 0) {
      outcome = receive_error ? OneShotWait::cancelled : OneShotWait::ready;
    } else {
      // The timer ended first: the deadline passed, unless the group was cancelled from outside.
      auto after = co_await asio::this_coro::cancellation_state;
      outcome = after.cancelled() != asio::cancellation_type::none ? OneShotWait::cancelled : OneShotWait::timed_out;
    }
  }
  std::lock_guard lock(state_->mutex);
  state_->waiting.unpark(sleeper);
  // A value that arrived while the wait was ending is reported all the same.
  if (state_->sent) {
    co_return OneShotWait::ready;
  }
  co_return outcome;
}

}  // namespace agent_async::detail
