#pragma once

// The server's background tasks that `start` spawns and that run on their own: the audit-log
// pruner, the durable-runs pruner, the pruner of stored outbound events and the forwarder of
// extension-process events to telemetry.
// The pruners pass at once and then once per period; a pass that outlasts its period is followed
// by the next at once, with no burst of the ticks it missed. They hold the server only while a
// pass runs and end at their first tick after it is gone, or when cancelled; the forwarder holds
// no server at all.

#include <chrono>
#include <cstdint>
#include <memory>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_runtime/process/process_event.hpp"

namespace agent_runtime::server {

class RuntimeServer;

// The audit-log pruner, period 60 s in service: each pass, unless `retention_days` is 0, removes
// the audit entries older than `retention_days` days by the server's wall clock from the audit
// store the server holds then (`audit::prune_expired`, which logs what it removed).
[[nodiscard]] agent_async::Task<void> run_audit_pruner(std::weak_ptr<const RuntimeServer> server,
                                                       std::uint32_t retention_days, std::chrono::milliseconds period);

// The durable-runs pruner, period 120 s in service: each pass, unless `enabled` is false,
// `retention_days` is 0, the server has no durable-run storage or the cut-off is before the
// earliest representable instant, removes the journals of the runs completed before the
// cut-off and logs "durable DAG runs pruner removed expired rows" (info, runs_removed and
// retention_days) when it removed some, or "durable DAG runs pruner sweep failed" (warn, error)
// when the storage fails; the next pass tries again.
[[nodiscard]] agent_async::Task<void> run_durable_runs_pruner(std::weak_ptr<const RuntimeServer> server, bool enabled,
                                                              std::uint32_t retention_days,
                                                              std::chrono::milliseconds period);

// The pruner of stored outbound events, period one hour in service: ends at once when the
// server's event bus keeps no events in the database or keeps them for ever (`retention_days`
// 0); otherwise each pass runs `OutboundBus::prune_expired` on the bus the server holds then.
[[nodiscard]] agent_async::Task<void> run_event_bus_pruner(std::weak_ptr<const RuntimeServer> server,
                                                           std::chrono::milliseconds period);

// The event type and payload under which `event` goes on the telemetry bus: "process_started"
// {"extension", "pid" (null when none), "attempt"}, "process_exited" {"extension", "exit_code"
// (null when none), "attempt"}, "process_restarting" {"extension", "attempt", "backoff_ms"},
// "process_gave_up" {"extension", "attempts"} or "process_stopped" {"extension"}. Pure.
struct ProcessTelemetry {
  std::string_view event_type;
  agent_proto::Json payload;
};
[[nodiscard]] ProcessTelemetry process_telemetry(const process::ProcessEvent& event);

// Emits every event of `events` on `telemetry`, category "extension", one at a time in order,
// until the queue ends.
[[nodiscard]] agent_async::Task<void> forward_process_events(agent_async::QueueReceiver<process::ProcessEvent> events,
                                                             observability::TelemetryBus telemetry);

}  // namespace agent_runtime::server
