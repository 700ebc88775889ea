#include "agent_runtime/llm/inline_provider_sweep.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/timer_duration.hpp"
#include "agent_runtime/llm/inline_provider_cache.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::llm {

namespace asio = boost::asio;

void inline_provider_cache_sweep_once(const server::RuntimeServer& server) {
  static_cast<void>(server.inline_provider_cache().sweep(cache_seconds(*server.clock())));
}

agent_async::Task<void> run_inline_provider_sweep(std::weak_ptr<const server::RuntimeServer> server,
                                                  std::chrono::milliseconds period) {
  // A cancellation ends the loop where it is seen rather than as an exception out of a later
  // wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      agent_async::timer_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(period.count(), 1))));
  asio::steady_timer timer(executor);
  // The first tick is the start itself, and passes without a sweep.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due += step;
    // Ticks that fell due while the task was held up are skipped: the next one is the first
    // still ahead on the task's own schedule.
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due += ((now - due) / step + 1) * step;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return;
    const std::shared_ptr<const server::RuntimeServer> held = server.lock();
    if (!held) co_return;
    inline_provider_cache_sweep_once(*held);
  }
}

}  // namespace agent_runtime::llm
