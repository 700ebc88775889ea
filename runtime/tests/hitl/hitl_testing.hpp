#pragma once

// Helpers of the approvals tests: suspensions of a tool call, a coroutine started beside the
// scenario whose result is awaited later, and a wait until a call's approval is recorded (and so
// the call is parked), polled on a 1 ms timer within the scenario's bounded run.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_async/one_shot_impl.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "agent_runtime/interceptors/suspend_for_approval.hpp"

namespace agent_runtime::test_support {

// The hook payload a held tool call carries.
inline agent_proto::Json tool_payload() {
  return agent_proto::Json{{"tool_name", "delete_file"},
                           {"arguments", {{"path", "/tmp/x"}}},
                           {"requires_approval", true}};
}

// A suspension of the tool call "delete_file" under `approval_id`.
inline interceptors::SuspendForApproval suspension(std::string approval_id, double timeout_secs,
                                                   std::string target_kind = "tool") {
  interceptors::SuspendForApproval s;
  s.approval_id = std::move(approval_id);
  s.target_kind = std::move(target_kind);
  s.target_name = "delete_file";
  s.args_hash = "5e884898da28047151d0e56f8dc62927";
  s.timeout_secs = timeout_secs;
  s.payload = tool_payload();
  return s;
}

// Starts `task` on the current executor; its result is handed to the returned slot.
template <class T>
agent_async::Task<std::shared_ptr<agent_async::OneShot<T>>> start(agent_async::Task<T> task) {
  auto done = std::make_shared<agent_async::OneShot<T>>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      [done, task = std::move(task)]() mutable -> agent_async::Task<void> {
        T value = co_await std::move(task);
        done->fire(std::move(value));
      },
      agent_async::LogCompletion{"approvals test task"});
  co_return done;
}

// The result of a task begun with `start`.
template <class T>
agent_async::Task<T> result_of(std::shared_ptr<agent_async::OneShot<T>> slot) {
  auto value = co_await slot->wait();
  co_return std::move(*value);
}

// Returns once `holds()` is true, asking every millisecond.
inline agent_async::Task<void> until(std::function<bool()> holds) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (!holds()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Returns once the ledger holds a record under `approval_id`.
inline agent_async::Task<void> until_recorded(std::shared_ptr<hitl::HitlCoordinator> hitl, std::string approval_id) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    auto stored = co_await hitl->get(approval_id);
    if (stored && stored->has_value()) co_return;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace agent_runtime::test_support
