#pragma once

// Waiting for the runtime's telemetry in tests: the next event of one type that a subscription
// to the telemetry bus receives.

#include <optional>
#include <string>
#include <utility>

#include "agent_async/broadcast.hpp"
#include "agent_async/task.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"

namespace agent_runtime::test_support {

// The next event of `type` that `events` receives, skipping others; none once the bus has gone.
inline agent_async::Task<std::optional<observability::TimestampedEvent>> next_event(
    agent_async::BroadcastReceiver<observability::TimestampedEvent>& events, std::string type) {
  while (true) {
    auto event = events.try_recv();
    if (event) {
      if (event->event.event_type == type) co_return std::move(*event);
      continue;
    }
    if (event.error().code == agent_async::BroadcastRecvErrorCode::closed) co_return std::nullopt;
    if (event.error().code == agent_async::BroadcastRecvErrorCode::empty) co_await events.wait();
  }
}

}  // namespace agent_runtime::test_support
