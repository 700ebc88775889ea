#include "agent_async/run_on.hpp"

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/one_shot_impl.hpp"

namespace agent_async {

namespace asio = boost::asio;

// Named rather than anonymous: the coroutine frame of `run_on` holds it.
namespace run_on_detail {

// What the awaiting coroutine and the task share: the task's end and the signal bound to its
// cancellation slot. The task's completion handler holds it too, so the signal outlives the task.
struct RunOnState {
  OneShot<std::exception_ptr> ended;
  asio::cancellation_signal signal;
};

}  // namespace run_on_detail

using run_on_detail::RunOnState;

Task<std::exception_ptr> run_on(asio::any_io_executor executor, Task<void> task) {
  auto state = std::make_shared<RunOnState>();
  asio::cancellation_slot slot = state->signal.slot();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) { state->ended.fire(error); }));
  auto first = co_await state->ended.wait_cancellable();
  if (first) co_return *first;
  // Cancelled: the task is told on its own executor, and its end is waited for. Awaits of a
  // cancelled coroutine throw unless told not to; the caller's setting is put back afterwards.
  asio::post(executor, [state] { state->signal.emit(asio::cancellation_type::terminal); });
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto second = co_await state->ended.wait();
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return second ? *second : nullptr;
}

}  // namespace agent_async
