#pragma once

// How the webhook ingress reaches the runtime: which webhook a name (and a tenant) denotes, how a
// delivery becomes a workflow run on a task of its own, how webhook events reach subscribed
// extensions and telemetry, and how the webhook metrics move. The ingress holds one shared
// `WebhookDispatch` and calls it from many request tasks at once; `RuntimeWebhookDispatch`
// (runtime_webhook_dispatch.hpp) is the runtime's implementation.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/one_shot.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/event_category.hpp"
#include "agent_runtime/webhook/registered_webhook.hpp"

namespace agent_runtime::webhook {

// How a delivery's run ended: its result, or the text of its failure ("submission failed: ...").
using DeliveryOutcome = std::expected<agent_proto::Json, std::string>;

// One started delivery: its id and, once, the slot its outcome arrives in. Dropping the handle
// (or the slot) drops the outcome; the run goes on.
class DispatchHandle {
 public:
  DispatchHandle(std::string dag_id, std::shared_ptr<agent_async::OneShot<DeliveryOutcome>> completion)
      : dag_id_(std::move(dag_id)), completion_(std::move(completion)) {}

  // The delivery id: "dag-wh-" and 32 lower-case hexadecimal digits.
  [[nodiscard]] const std::string& dag_id() const { return dag_id_; }

  // The outcome's slot, the first time; null on every later call. Thread-safe; never waits.
  [[nodiscard]] std::shared_ptr<agent_async::OneShot<DeliveryOutcome>> take_completion() {
    std::lock_guard lock(mutex_);
    return std::move(completion_);
  }

 private:
  std::string dag_id_;
  std::mutex mutex_;
  std::shared_ptr<agent_async::OneShot<DeliveryOutcome>> completion_;
};

class WebhookDispatch {
 public:
  virtual ~WebhookDispatch() = default;

  // The webhook of route "/webhooks/:name": `lookup_for_tenant("default", name)`.
  [[nodiscard]] virtual agent_async::Task<std::shared_ptr<const RegisteredWebhook>> lookup(std::string name) = 0;

  // The webhook `name` of route "/webhooks/:tenant_id/:name": the declared webhook of that name
  // (whatever the tenant), else the dynamic webhook of (`tenant_id`, `name`), else null.
  [[nodiscard]] virtual agent_async::Task<std::shared_ptr<const RegisteredWebhook>> lookup_for_tenant(
      std::string tenant_id, std::string name) = 0;

  // Starts the run of one delivery of `webhook` with `input` on a task of its own and returns
  // its handle at once; the error text when the webhook has neither target nor worker list (no
  // task then) or no task can be started.
  [[nodiscard]] virtual agent_async::Task<std::expected<std::shared_ptr<DispatchHandle>, std::string>> submit_detached(
      std::shared_ptr<const RegisteredWebhook> webhook, agent_proto::Json input) = 0;

  // Sends the event {`category`, `event`, `payload`} to the subscribed extensions, then records it
  // on telemetry; never fails. `tenant_id` is the organisation the event belongs to (the
  // webhook's tenant; empty for a webhook without one): in multi-tenant operation only that
  // organisation's subscribers (and "super_admin" ones) receive it.
  [[nodiscard]] virtual agent_async::Task<void> emit_event(agent_proto::EventCategory category, std::string event,
                                                           std::string tenant_id, agent_proto::Json payload) = 0;

  // The webhook metrics of `name`; never fail, never wait.
  virtual void metric_inflight_inc(std::string_view name) = 0;
  virtual void metric_inflight_dec(std::string_view name) = 0;
  virtual void metric_received(std::string_view name) = 0;
  virtual void metric_rejected(std::string_view name, std::string_view reason) = 0;
};

}  // namespace agent_runtime::webhook
