#pragma once

// The start of the webhook ingress from a started server: the listener's state built from the
// server's components, then the bind. A listener that cannot bind is a warning, never a failure
// of the runtime's start.

#include <memory>
#include <optional>

#include "agent_async/task.hpp"
#include "agent_runtime/webhook/webhook_server.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}  // namespace agent_runtime::server

namespace agent_runtime::webhook {

// Binds the ingress with a copy of the server's [webhook_ingress] settings, a
// `RuntimeWebhookDispatch` over `server`, an `InMemoryDedupeStore` of `in_memory_dedupe_capacity`
// on the server's clock, the server's approvals coordinator, caller authentication
// (`register_authentication`) and multi-tenant setting, webhook secret, clock and CPU pool. None,
// after WARN "webhook ingress did not bind; continuing without webhooks" with `error`, when it
// does not bind (a host name, an address in use). Without a secret on an address that is not a
// loopback one, WARN "webhook ingress accepts unsigned calls on a non-loopback address; set
// QUELMO_WEBHOOK_SECRET" with `addr`, once. `server` must not be null; the listener keeps it
// alive while it serves. Run it on the runtime's io_context.
[[nodiscard]] agent_async::Task<std::optional<WebhookBinding>> start_webhook_ingress(
    std::shared_ptr<const server::RuntimeServer> server);

}  // namespace agent_runtime::webhook
