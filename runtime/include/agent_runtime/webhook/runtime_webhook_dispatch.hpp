#pragma once

// The runtime's `WebhookDispatch`: webhooks from the registry (declared) and the server's
// dynamic-webhook store, deliveries as workflow runs of the server, events through the router and
// the telemetry bus, metrics through the server's metrics handle. It keeps nothing but the
// server.
//
// A delivery's run is a task of the server's, independent of the HTTP call that started it: a
// caller that goes away, a sync wait that runs out and the ingress's shutdown do not stop it. The
// run's id is the delivery id ("dag-wh-..."), so that the run is found and cancelled by the id the
// caller was given; it runs with the default run options, for the dynamic webhook's tenant in
// multi-tenant operation, else for the server's default organisation ("default" without one).
// When it ends, a dynamic webhook's `last_fired_at` is stamped with the clock's wall time (also
// after a failed run), the in-flight gauge goes back and the outcome is handed over.

#include <memory>

#include "agent_runtime/webhook/dynamic_webhook_entry.hpp"
#include "agent_runtime/webhook/webhook_dispatch.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}  // namespace agent_runtime::server

namespace agent_runtime::webhook {

class RuntimeWebhookDispatch final : public WebhookDispatch {
 public:
  // Over `server` (not null), which it keeps alive.
  explicit RuntimeWebhookDispatch(std::shared_ptr<const server::RuntimeServer> server) : server_(std::move(server)) {}

  agent_async::Task<std::shared_ptr<const RegisteredWebhook>> lookup(std::string name) override;
  agent_async::Task<std::shared_ptr<const RegisteredWebhook>> lookup_for_tenant(std::string tenant_id,
                                                                               std::string name) override;
  // Errors: "webhook '{name}' has no target or worker_list (registry invariant violated)"; the
  // random source's failure text; "runtime is shutting down" when the server takes no task.
  agent_async::Task<std::expected<std::shared_ptr<DispatchHandle>, std::string>> submit_detached(
      std::shared_ptr<const RegisteredWebhook> webhook, agent_proto::Json input) override;
  agent_async::Task<void> emit_event(agent_proto::EventCategory category, std::string event, std::string tenant_id,
                                     agent_proto::Json payload) override;
  void metric_inflight_inc(std::string_view name) override;
  void metric_inflight_dec(std::string_view name) override;
  void metric_received(std::string_view name) override;
  void metric_rejected(std::string_view name, std::string_view reason) override;

 private:
  std::shared_ptr<const server::RuntimeServer> server_;
};

// The `RegisteredWebhook` of a dynamic webhook: its spec, name and tenant, source dynamic, no
// owning extension. Pure.
[[nodiscard]] RegisteredWebhook registered_from(const DynamicWebhookEntry& entry);

}  // namespace agent_runtime::webhook
