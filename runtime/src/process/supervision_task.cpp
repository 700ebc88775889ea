#include "agent_runtime/process/supervision_task.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/timer_duration.hpp"

namespace agent_runtime::process {

namespace asio = boost::asio;

agent_async::Task<void> run_supervision(ProcessManager manager, std::uint64_t heartbeat_interval_ms) {
  // A period of 0 would make the loop spin.
  const std::uint64_t period_ms = std::max<std::uint64_t>(heartbeat_interval_ms, 1);
  // A cancellation ends the loop where it is seen, instead of as an exception out of the next
  // await (which is how it would surface when it arrives while a finished wait is queued).
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    co_await manager.check_and_restart();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    due = agent_async::deadline_after(period_ms, due);
    // A pass that outlasted the period is followed by the next one at once, and the schedule
    // goes on from there rather than catching up with every tick missed.
    due = std::max(due, std::chrono::steady_clock::now());
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    state = co_await asio::this_coro::cancellation_state;
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace agent_runtime::process
