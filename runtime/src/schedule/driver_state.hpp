#pragma once

// The state that the copies of one `ScheduleDriverHandle` share, and the few operations on it
// that the driver's sources have in common.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "agent_async/clock.hpp"
#include "agent_async/notify.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "agent_runtime/observability/metrics.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/schedule/schedule_store.hpp"
#include "agent_runtime/tenant_store/tenant_key.hpp"

namespace agent_runtime::schedule {

struct DriverState {
  using TaskTable = std::unordered_map<tenant_store::TenantKey, std::shared_ptr<ScheduleTaskHandle>,
                                       tenant_store::TenantKeyHash>;

  config::ScheduleConfig config;
  std::shared_ptr<ScheduleStore> store;
  std::optional<observability::MetricsHandle> metrics;
  std::optional<observability::TelemetryBus> telemetry;
  std::optional<router::Router> router;
  std::shared_ptr<const agent_async::Clock> clock;

  // The control record of the task of each key; a key leaves only through `remove`.
  mutable std::shared_mutex tasks_mutex;
  TaskTable tasks;

  // Raised once by `shutdown`; `has_notified` is the shutting-down flag.
  agent_async::Notify shutdown_signal;

  // The server, set once by `attach_runtime`.
  mutable std::mutex runtime_mutex;
  bool attached = false;
  std::weak_ptr<const server::RuntimeServer> runtime;

  // The attached server while it lives; null otherwise.
  [[nodiscard]] std::shared_ptr<const server::RuntimeServer> live_runtime() const {
    std::lock_guard lock(runtime_mutex);
    return runtime.lock();
  }
  [[nodiscard]] bool shutting_down() const { return shutdown_signal.has_notified(); }
};

}  // namespace agent_runtime::schedule
