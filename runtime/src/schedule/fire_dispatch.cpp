// One fire of a schedule becoming one workflow run: the fire's counts, metrics, events and stamp,
// and the task that runs the workflow and reports its end.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_log/span.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/schedule/schedule_json.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/server/subscriber_reach.hpp"
#include "agent_runtime/workflow/run_execution.hpp"
#include "schedule/driver_state.hpp"
#include "schedule/schedule_records.hpp"

namespace agent_runtime::schedule {

namespace asio = boost::asio;
using agent_proto::Json;
using agent_proto::time::Timestamp;

// Named, not anonymous: the frame of `dispatch_fire`, which has external linkage, holds a FireRun.
namespace fire_dispatch_detail {

constexpr std::string_view kFireIdPrefix = "dag-sched-";
constexpr std::string_view kFireSpanTarget = "agent_runtime::schedule";
constexpr std::string_view kNotAttached = "runtime not attached or dropped";
// The organisation of a fire's run in single-tenant mode when the server has no default one.
constexpr std::string_view kDefaultOrganisation = "default";

// What the run task of one fire holds: the server (alive until the run has ended), the record
// that counts the run, the reporting handles, and what the run needs.
struct FireRun {
  std::shared_ptr<const server::RuntimeServer> server;
  std::shared_ptr<ScheduleTaskHandle> handle;
  std::optional<observability::MetricsHandle> metrics;
  std::optional<observability::TelemetryBus> telemetry;
  std::optional<router::Router> router;
  std::optional<std::string> target;
  std::vector<std::string> worker_list;
  std::string fire_id;
  std::string name;
  std::string tenant_id;
  std::string org_id;
  Json input;
  bool manual = false;
  // The fire's span ("schedule_fire" {name}), parent of the run's; it ends when the fire does.
  agent_log::Span span;
};

// The end of a fire's run: the count and the gauge go back, and "schedule_dispatched" goes to the
// subscribed extensions and to telemetry.
void finish_fire(FireRun& fire, FireOutcome outcome) {
  fire.span.end();
  fire.handle->in_flight.fetch_sub(1);
  if (fire.metrics) fire.metrics->record_schedule_inflight_dec(fire.name);
  agent_proto::EventMsg message;
  message.category = agent_proto::EventCategory::schedule;
  message.event_type = "schedule_dispatched";
  message.data =
      agent_proto::encoding::to_json(ScheduleDispatchedPayload{fire.name, fire.tenant_id, fire.fire_id, outcome, fire.manual});
  if (fire.router) fire.router->broadcast_event(message, server::subscriber_reach(fire.server, fire.tenant_id));
  if (fire.telemetry) fire.telemetry->emit(std::move(message));
}

// The fire run task: runs the target, or without one the worker list, to its end, then finishes
// the fire with the run's outcome.
agent_async::Task<void> run_fire(std::shared_ptr<FireRun> fire) {
  workflow::DagRunOptions options;
  options.parent_span = fire->span.context();
  bool completed = false;
  if (fire->target) {
    auto result = co_await workflow::run_workflow_target_with_options_and_id(
        fire->server, *fire->target, std::move(fire->input), std::move(options), fire->fire_id, fire->org_id);
    completed = result.has_value();
  } else {
    auto result = co_await workflow::run_workflow_with_options_and_id(
        fire->server, fire->worker_list, std::move(fire->input), std::move(options), fire->fire_id, fire->org_id);
    completed = result.has_value();
  }
  finish_fire(*fire, completed ? FireOutcome::completed : FireOutcome::failed);
}

}  // namespace fire_dispatch_detail

using fire_dispatch_detail::FireRun;
using fire_dispatch_detail::kDefaultOrganisation;
using fire_dispatch_detail::kFireIdPrefix;
using fire_dispatch_detail::kNotAttached;

agent_async::Task<FireResult> ScheduleDriverHandle::dispatch_fire(ScheduleEntry entry,
                                                                  std::shared_ptr<ScheduleTaskHandle> handle,
                                                                  Timestamp fired_at, Timestamp scheduled_for,
                                                                  std::vector<Timestamp> missed_fires,
                                                                  bool manual) const {
  const DriverState& state = *state_;
  std::shared_ptr<const server::RuntimeServer> server = state.live_runtime();
  if (!server) co_return std::unexpected(std::string(kNotAttached));
  auto hex = agent_proto::id::new_uuid_v4_hex();
  if (!hex) co_return std::unexpected(std::move(hex.error().message));

  auto fire = std::make_shared<FireRun>();
  fire->span = agent_log::Span::open(agent_log::Level::info, fire_dispatch_detail::kFireSpanTarget, "schedule_fire",
                                     {{"name", entry.name}}, agent_log::SpanContext());
  fire->fire_id = std::string(kFireIdPrefix) + *hex;
  fire->input = compose_input_envelope(entry, fired_at, scheduled_for, missed_fires);

  handle->in_flight.fetch_add(1);
  if (state.metrics) {
    state.metrics->record_schedule_fired(entry.name);
    state.metrics->record_schedule_inflight_inc(entry.name);
    // Whole milliseconds, truncated toward zero; a negative lag is passed on as it is.
    const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(fired_at - scheduled_for);
    state.metrics->observe_schedule_fire_lag(entry.name, static_cast<double>(lag.count()) / 1000.0);
  }
  emit("schedule_fired", entry.tenant_id, agent_proto::encoding::to_json(ScheduleFiredPayload{
                             entry.name, entry.tenant_id, ReplyInstant{fired_at}, ReplyInstant{scheduled_for}, manual}));
  co_await state.store->touch_last_fired(entry.tenant_id, entry.name, fired_at);

  fire->server = server;
  fire->handle = std::move(handle);
  fire->metrics = state.metrics;
  fire->telemetry = state.telemetry;
  fire->router = state.router;
  // An empty target counts as none, as it does when a schedule is checked.
  if (entry.spec.target && !entry.spec.target->empty()) fire->target = std::move(entry.spec.target);
  fire->worker_list = std::move(entry.spec.worker_list);
  fire->name = std::move(entry.name);
  fire->tenant_id = std::move(entry.tenant_id);
  // In multi-tenant mode the run belongs to the schedule's tenant, so that only that organisation
  // (or a super administrator) can cancel it.
  fire->org_id = server->config().multi_tenant
                     ? fire->tenant_id
                     : server->default_org_id().value_or(std::string(kDefaultOrganisation));
  fire->manual = manual;
  std::string fire_id = fire->fire_id;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto spawned = server->tasks().spawn(executor, "schedule fire run", fire_dispatch_detail::run_fire(fire));
  // A server that is stopping its tasks takes no new one: the fire ends as a failed run.
  if (!spawned) fire_dispatch_detail::finish_fire(*fire, FireOutcome::failed);
  co_return fire_id;
}

}  // namespace agent_runtime::schedule
