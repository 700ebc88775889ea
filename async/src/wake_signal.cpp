/*
 * Lets a coroutine sleep on a doorbell until `ring` is called or its wait is cancelled; `wait`
 * gives true only when woken without error.
 */
#include "agent_async/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/wake_signal_impl.hpp"
#include "doorbell.hpp"

namespace agent_async {

WakeSignal::WakeSignal(const boost::asio::any_io_executor& executor)
    : bell_(std::make_unique<detail::Doorbell>(executor)) {}

WakeSignal::~WakeSignal() = default;

Task<bool> WakeSignal::wait() {
  // A coroutine cancelled before it got here does not sleep.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  // Without this check a wait begun after cancellation would park and rely on the doorbell to
  // notice it.
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
  auto [error] = co_await async_wait(boost::asio::as_tuple(boost::asio::deferred));
  co_return !error;
}

void WakeSignal::wait_async(Resumption resume, boost::asio::cancellation_slot slot) {
  // Tracked outstanding work keeps the executor's io_context from running out of work while a
  // sleeper is parked.
  auto home = boost::asio::prefer(bell_->executor(), boost::asio::execution::outstanding_work.tracked);
  detail::park_sleeper(*bell_, std::move(resume), std::move(home), slot);
}

void WakeSignal::ring() noexcept { bell_->ring_here(); }

}  // namespace agent_async
