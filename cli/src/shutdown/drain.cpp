/*
 * Waits during shutdown for an active count to reach zero. It polls the count on a steady timer
 * until a deadline taken from the drain window passes. drain_until_idle_or_forced races that wait
 * against a force task, and whichever ends first decides the outcome.
 */
#include "agent_cli/shutdown/drain.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/timer_duration.hpp"

namespace agent_cli::shutdown {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

agent_async::Task<bool> drain_until_idle(ActiveCount count, DrainWindow window) {
  if (count() == 0) co_return true;
  if (window.is_zero()) co_return false;
  std::optional<Clock::time_point> deadline;
  // A window longer than kMaxTimerMs yields no millisecond count and so no deadline; the loop then
  // polls until the count reaches zero or the wait is cancelled.
  if (auto ms = window.millis_up_to(agent_async::kMaxTimerMs)) deadline = agent_async::deadline_after(*ms);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) co_return count() == 0;
    if (count() == 0) co_return true;
    Clock::duration pause = kDrainPollInterval;
    // The last pause is cut to the time left, so the deadline is seen when it falls rather than up
    // to a poll interval late.
    if (deadline) pause = std::min(pause, *deadline - now);
    timer.expires_after(pause);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Only cancellation interrupts the timer: the race is over.
    if (error) co_return false;
  }
}

agent_async::Task<DrainOutcome> drain_until_idle_or_forced(ActiveCount count, agent_async::Task<void> force,
                                                           DrainWindow window) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator cancels the loser; index 1 means the force task finished first.
  std::variant<bool, std::monostate> first = co_await (drain_until_idle(std::move(count), window) || std::move(force));
  if (first.index() == 1) co_return DrainOutcome::Forced;
  co_return std::get<0>(first) ? DrainOutcome::Idle : DrainOutcome::TimedOut;
}

}  // namespace agent_cli::shutdown
