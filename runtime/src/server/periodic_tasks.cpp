/*
 * Runs the server's periodic pruners and forwards extension-process events to telemetry. Each
 * pruner turns off throw-on-cancel, builds a `Ticks` schedule on its own executor, locks the weak
 * server pointer for one pass only, then waits for the next tick. It ends when the server is gone
 * or a wait reports cancellation. The work of a pass is in `prune_audit_once`, `prune_runs_once`
 * or the bus's own `prune_expired`. `process_telemetry` maps each process event alternative to an
 * event type and a JSON payload, and `forward_process_events` drains a queue through it.
 */
#include "server/periodic_tasks.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/types/event_category.hpp"
#include "agent_runtime/audit/audit_pruner.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {

namespace asio = boost::asio;
using agent_proto::Json;

// Named rather than anonymous: the tasks' coroutine frames hold these types.
namespace periodic_detail {

// The schedule of a periodic task: the first tick at once, then one per period. A tick that comes
// late moves the schedule rather than being followed by the ticks it missed.
class Ticks {
 public:
  // A period under 1 ms is raised to 1 ms, so a zero or negative period cannot make the timer fire
  // in a tight loop.
  Ticks(asio::any_io_executor executor, std::chrono::milliseconds period)
      : timer_(std::move(executor)), period_(std::max(period, std::chrono::milliseconds(1))) {}

  // Waits for the next tick; false when the wait was cancelled.
  agent_async::Task<bool> next() {
    // Example, period 60 s from t=0: the tick at 60 leaves due_ at 60; if that pass ends at 150,
    // due_ becomes max(120, 150) = 150 and fires at once, then max(210, now) = 210, with no
    // catch-up burst.
    due_ = std::max(due_ + period_, std::chrono::steady_clock::now());
    timer_.expires_at(due_);
    // as_tuple hands the wait's error code back instead of throwing, so an aborted wait shows up
    // in `ec`.
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    // A tick counts only when the wait succeeded and no cancellation is recorded on the coroutine;
    // the callers rely on this because they do not throw on cancellation.
    co_return !ec && state.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

agent_async::Task<void> prune_audit_once(std::shared_ptr<const RuntimeServer> server, std::uint32_t retention_days) {
  const std::uint64_t removed =
      co_await audit::prune_expired(server->audit_store(), server->clock()->wall_now(), retention_days);
  static_cast<void>(removed);
}

agent_async::Task<void> prune_runs_once(std::shared_ptr<const RuntimeServer> server, std::uint32_t retention_days) {
  const std::shared_ptr<agent_storage::Storage> storage = server->dag_durability_storage();
  // Without durable-run storage there is nothing to prune on this pass.
  if (!storage) co_return;
  // A cut-off before the earliest representable instant keeps every run.
  const auto cutoff = audit::retention_cutoff(server->clock()->wall_now(), retention_days);
  if (!cutoff) co_return;
  auto removed = co_await storage->prune_dag_runs_before(*cutoff);
  // A failed sweep is only logged; the loop goes on and the next pass tries again.
  if (!removed) {
    agent_log::warn(kServerLogTarget, "durable DAG runs pruner sweep failed", {{"error", removed.error().text()}});
  } else if (*removed > 0) {
    agent_log::info(kServerLogTarget, "durable DAG runs pruner removed expired rows",
                    {{"runs_removed", *removed}, {"retention_days", retention_days}});
  }
}

}  // namespace periodic_detail

agent_async::Task<void> run_audit_pruner(std::weak_ptr<const RuntimeServer> server, std::uint32_t retention_days,
                                         std::chrono::milliseconds period) {
  // With throw-on-cancel off, a cancelled await returns normally, and `Ticks::next` reads the
  // cancellation state to end the loop.
  co_await asio::this_coro::throw_if_cancelled(false);
  periodic_detail::Ticks ticks(co_await asio::this_coro::executor, period);
  for (;;) {
    {
      // The lock lasts only for this block, so the server is not kept alive while the task waits
      // for the next tick.
      std::shared_ptr<const RuntimeServer> held = server.lock();
      if (!held) co_return;
      // With retention_days 0 the loop still ticks and checks that the server is alive, but prunes
      // nothing.
      if (retention_days != 0) co_await periodic_detail::prune_audit_once(std::move(held), retention_days);
    }
    const bool ticked = co_await ticks.next();
    if (!ticked) co_return;
  }
}

agent_async::Task<void> run_durable_runs_pruner(std::weak_ptr<const RuntimeServer> server, bool enabled,
                                                std::uint32_t retention_days, std::chrono::milliseconds period) {
  co_await asio::this_coro::throw_if_cancelled(false);
  periodic_detail::Ticks ticks(co_await asio::this_coro::executor, period);
  for (;;) {
    {
      std::shared_ptr<const RuntimeServer> held = server.lock();
      if (!held) co_return;
      // Both conditions are checked on each pass, although neither can change within this task.
      if (enabled && retention_days != 0) co_await periodic_detail::prune_runs_once(std::move(held), retention_days);
    }
    const bool ticked = co_await ticks.next();
    if (!ticked) co_return;
  }
}

agent_async::Task<void> run_event_bus_pruner(std::weak_ptr<const RuntimeServer> server,
                                             std::chrono::milliseconds period) {
  co_await asio::this_coro::throw_if_cancelled(false);
  {
    std::shared_ptr<const RuntimeServer> held = server.lock();
    if (!held) co_return;
    const outbound_bus::OutboundBus& bus = *held->outbound_bus();
    // Checked once, at start: when the bus does not persist or its retention is 0 the task ends
    // without creating a timer, and later passes do not check again.
    if (!bus.persists() || bus.config().retention_days == 0) co_return;
  }
  periodic_detail::Ticks ticks(co_await asio::this_coro::executor, period);
  for (;;) {
    {
      std::shared_ptr<const RuntimeServer> held = server.lock();
      if (!held) co_return;
      // The bus is fetched from the server again on each pass instead of being kept from the
      // startup check.
      const std::uint64_t removed = co_await held->outbound_bus()->prune_expired();
      static_cast<void>(removed);
    }
    const bool ticked = co_await ticks.next();
    if (!ticked) co_return;
  }
}

ProcessTelemetry process_telemetry(const process::ProcessEvent& event) {
  using process::ProcessEvent;
  // The extension name is converted once and copied into whichever payload the alternative
  // selects.
  const Json extension = event.name();
  return std::visit(
      [&extension](const auto& value) -> ProcessTelemetry {
        using Kind = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Kind, ProcessEvent::Started>) {
          // A missing pid becomes JSON null, so the key is always present.
          return {"process_started", Json{{"extension", extension},
                                          {"pid", value.pid ? Json(*value.pid) : Json()},
                                          {"attempt", value.attempt}}};
        } else if constexpr (std::is_same_v<Kind, ProcessEvent::Exited>) {
          return {"process_exited", Json{{"extension", extension},
                                         {"exit_code", value.exit_code ? Json(*value.exit_code) : Json()},
                                         {"attempt", value.attempt}}};
        } else if constexpr (std::is_same_v<Kind, ProcessEvent::Restarting>) {
          return {"process_restarting",
                  Json{{"extension", extension}, {"attempt", value.attempt}, {"backoff_ms", value.backoff_ms}}};
        } else if constexpr (std::is_same_v<Kind, ProcessEvent::GaveUp>) {
          return {"process_gave_up", Json{{"extension", extension}, {"attempts", value.attempts}}};
        } else {
          // Any alternative not matched above is reported as process_stopped.
          return {"process_stopped", Json{{"extension", extension}}};
        }
      },
      event.value);
}

agent_async::Task<void> forward_process_events(agent_async::QueueReceiver<process::ProcessEvent> events,
                                               observability::TelemetryBus telemetry) {
  for (;;) {
    // After each wake, try_recv decides: an event is forwarded, an empty queue loops back or ends
    // on cancellation, and any other receive error ends the task.
    co_await events.wait();
    auto event = events.try_recv();
    if (!event) {
      // An empty queue after waking ends the task only when the coroutine's cancellation state is
      // set; otherwise it waits again.
      if (event.error() == agent_async::QueueRecvError::empty) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        continue;
      }
      // Any receive error other than empty ends the forwarder.
      co_return;
    }
    ProcessTelemetry emitted = process_telemetry(*event);
    telemetry.emit_simple(agent_proto::EventCategory::extension, emitted.event_type, std::move(emitted.payload));
  }
}

}  // namespace agent_runtime::server
