#include "agent_runtime/hitl/approval_announcement.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::hitl {

agent_async::Task<void> announce_approval(std::shared_ptr<const outbound_bus::OutboundBus> bus, ApprovalEvent event) {
  auto published = co_await bus->publish(std::move(event.name), std::move(event.payload), std::move(event.tenant_id),
                                         std::move(event.idempotency_key), std::move(event.scope));
  // The approval does not depend on its announcement: a refused or replayed event is dropped.
  if (!published || !*published) co_return;
  co_await outbound_bus::OutboundBus::start_delivery(std::move(bus), std::move(*published));
}

}  // namespace agent_runtime::hitl
