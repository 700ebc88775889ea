#pragma once

// How a held call announces its approval events: each event is published on the outbound event
// bus and, when the bus accepts it, delivered to its subscribers on a task of its own. An
// announcement never fails and never holds up the call: an event the bus refuses is dropped and
// the approval goes on without it.

#include <memory>

#include "agent_async/task.hpp"
#include "agent_runtime/hitl/approval_events.hpp"
#include "agent_runtime/outbound_bus/outbound_bus.hpp"

namespace agent_runtime::hitl {

// Publishes `event` on `bus` (not null) and waits for the publish only: an accepted event is
// handed to `OutboundBus::start_delivery`, whose task owns the bus and the event; a replay (no
// event to deliver) and a publish error are dropped without a log. Never fails. Call it from a
// coroutine on the runtime's io_context; `bus` is kept alive by the call.
[[nodiscard]] agent_async::Task<void> announce_approval(std::shared_ptr<const outbound_bus::OutboundBus> bus,
                                                        ApprovalEvent event);

}  // namespace agent_runtime::hitl
