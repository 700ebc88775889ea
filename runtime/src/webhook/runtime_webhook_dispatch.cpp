/*
 * Runs webhook deliveries as workflow runs on the runtime server. lookup_for_tenant resolves a
 * name to a declared webhook or, failing that, to the tenant's dynamic one. submit_detached copies
 * the webhook and its input into a shared Delivery, opens its span, raises the in-flight gauge and
 * spawns run_delivery as a detached task. It returns a handle holding the run id and a one-shot
 * completion. run_delivery awaits the run, stamps a dynamic webhook's last-fired time, lowers the
 * gauge, ends the span and only then fires the completion.
 */
#include "agent_runtime/webhook/runtime_webhook_dispatch.hpp"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/one_shot_impl.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_runtime/permissions/argument_scan.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/server/subscriber_reach.hpp"
#include "agent_runtime/workflow/run_execution.hpp"

namespace agent_runtime::webhook {

namespace asio = boost::asio;

// Named, not anonymous: the frames of member coroutines with external linkage hold a Delivery.
namespace webhook_dispatch_detail {

// Prefix of every delivery's run id; the rest of the id is a fresh UUID in hex.
constexpr std::string_view kDeliveryIdPrefix = "dag-wh-";
constexpr std::string_view kDeliverySpanTarget = "agent_runtime::webhook";
// The tenant of route "/webhooks/:name", and the organisation of runs without another.
constexpr std::string_view kDefaultTenant = "default";

// What one delivery's run task holds.
struct Delivery {
  // Shared so that the detached run keeps the server alive until the delivery ends.
  std::shared_ptr<const server::RuntimeServer> server;
  // Fired once by run_delivery with the run's outcome; the returned DispatchHandle shares it, so
  // the caller can wait on it.
  std::shared_ptr<agent_async::OneShot<DeliveryOutcome>> completion;
  std::string dag_id;
  std::string name;
  // Set only when the webhook names a non-empty target; otherwise the run uses worker_list.
  std::optional<std::string> target;
  std::vector<std::string> worker_list;
  // Together with source, decides whether the end of the run stamps a dynamic webhook's last-fired
  // time.
  std::optional<std::string> tenant_id;
  WebhookSource source = WebhookSource::declared;
  // The organisation the run is submitted under.
  std::string org_id;
  agent_proto::Json input;
  // The delivery's span ("webhook_delivery" {name}), parent of the run's; it ends when the
  // delivery does.
  agent_log::Span span;
};

// The members of a delivery's input that record the request it came in (its method, path and
// headers): the permission check of the run's worker calls does not read them, wherever they
// reach a node's input. Its content ("body", "body_json", "query") is checked as any input is;
// the Host header and the webhook's own path are not hosts or paths the worker is asked to reach.
std::shared_ptr<const permissions::UncheckedMembers> request_metadata(const agent_proto::Json& input) {
  // Input that is not an object has no named members, so nothing is exempt and the whole input is
  // checked.
  if (!input.is_object()) return nullptr;
  auto members = std::make_shared<permissions::UncheckedMembers>();
  // Only the members that are present are listed; an object with none of the three yields an empty
  // list, not null.
  for (const std::string_view name : {"method", "path", "headers"}) {
    const auto found = input.find(name);
    if (found != input.end()) members->push_back(permissions::UncheckedMember{std::string(name), *found});
  }
  return members;
}

// The run of one delivery, to its end.
agent_async::Task<DeliveryOutcome> run_to_end(std::shared_ptr<Delivery> delivery) {
  workflow::DagRunOptions options;
  options.unchecked_input = request_metadata(delivery->input);
  // The run's span is placed under the delivery span opened in submit_detached.
  options.parent_span = delivery->span.context();
  // A target takes precedence over worker_list.
  if (delivery->target) {
    auto result = co_await workflow::run_workflow_target_with_options_and_id(delivery->server, *delivery->target,
                                                                             std::move(delivery->input),
                                                                             std::move(options), delivery->dag_id,
                                                                             delivery->org_id);
    // A submission error becomes the outcome's error text instead of ending the coroutine, so
    // run_delivery still does its cleanup.
    if (!result) co_return std::unexpected("submission failed: " + result.error().text());
    co_return std::move(*result);
  }
  auto result = co_await workflow::run_workflow_with_options_and_id(delivery->server, delivery->worker_list,
                                                                    std::move(delivery->input), std::move(options),
                                                                    delivery->dag_id, delivery->org_id);
  if (!result) co_return std::unexpected("submission failed: " + result.error().text());
  co_return std::move(*result);
}

agent_async::Task<void> run_delivery(std::shared_ptr<Delivery> delivery) {
  // The outcome carries failures too, so the steps below run after both success and failure.
  DeliveryOutcome outcome = co_await run_to_end(delivery);
  // Only dynamic webhooks with a tenant are stamped; declared webhooks have no entry in the
  // dynamic store.
  if (delivery->source == WebhookSource::dynamic && delivery->tenant_id) {
    const agent_proto::time::Timestamp now = delivery->server->clock()->wall_now();
    co_await delivery->server->dynamic_webhook_store()->touch_last_fired(*delivery->tenant_id, delivery->name, now);
  }
  // Balances the increment made in submit_detached for this delivery's name.
  delivery->server->metrics().inner().webhooks_in_flight->with_label_values({delivery->name}).dec();
  delivery->span.end();
  // Fired last, so a waiter sees the gauge, span and last-fired time already settled.
  delivery->completion->fire(std::move(outcome));
}

}  // namespace webhook_dispatch_detail

using webhook_dispatch_detail::Delivery;

// Copies an entry's spec into a webhook marked dynamic; the created and last-fired times are not
// carried over.
RegisteredWebhook registered_from(const DynamicWebhookEntry& entry) {
  RegisteredWebhook webhook;
  webhook.name = entry.name;
  webhook.target = entry.spec.target;
  webhook.worker_list = entry.spec.worker_list;
  webhook.response_mode = entry.spec.response_mode;
  webhook.timeout_ms = entry.spec.timeout_ms;
  webhook.dedupe_header = entry.spec.dedupe_header;
  webhook.dedupe_ttl_secs = entry.spec.dedupe_ttl_secs;
  webhook.description = entry.spec.description;
  webhook.tenant_id = entry.tenant_id;
  webhook.source = WebhookSource::dynamic;
  return webhook;
}

agent_async::Task<std::shared_ptr<const RegisteredWebhook>> RuntimeWebhookDispatch::lookup(std::string name) {
  // The tenantless route looks names up under the default tenant.
  co_return co_await lookup_for_tenant(std::string(webhook_dispatch_detail::kDefaultTenant), std::move(name));
}

agent_async::Task<std::shared_ptr<const RegisteredWebhook>> RuntimeWebhookDispatch::lookup_for_tenant(
    std::string tenant_id, std::string name) {
  // A declared webhook belongs to no tenant: it answers on every tenant's path.
  if (auto declared = server_->registry().get_webhook(name)) co_return declared;
  // Reached only when no declared webhook has this name, so a dynamic webhook sharing a declared
  // name is never found.
  const std::optional<DynamicWebhookEntry> entry =
      co_await server_->dynamic_webhook_store()->get(std::move(tenant_id), std::move(name));
  if (!entry) co_return nullptr;
  // A new RegisteredWebhook is built on every lookup of a dynamic webhook.
  co_return std::make_shared<const RegisteredWebhook>(registered_from(*entry));
}

agent_async::Task<std::expected<std::shared_ptr<DispatchHandle>, std::string>> RuntimeWebhookDispatch::submit_detached(
    std::shared_ptr<const RegisteredWebhook> webhook, agent_proto::Json input) {
  // An empty target string counts as none, so a webhook with target "" and a worker list runs its
  // workers.
  const bool has_target = webhook->target && !webhook->target->empty();
  if (!has_target && webhook->worker_list.empty()) {
    co_return std::unexpected("webhook '" + webhook->name + "' has no target or worker_list (registry invariant violated)");
  }
  auto hex = agent_proto::id::new_uuid_v4_hex();
  // A failed id generation ends the submission before any span, metric or task exists.
  if (!hex) co_return std::unexpected(std::move(hex.error().message));

  auto delivery = std::make_shared<Delivery>();
  // Opened with a default SpanContext as its parent, so it does not hang under the caller's span.
  delivery->span = agent_log::Span::open(agent_log::Level::info, webhook_dispatch_detail::kDeliverySpanTarget,
                                         "webhook_delivery", {{"name", webhook->name}}, agent_log::SpanContext());
  delivery->server = server_;
  delivery->completion = std::make_shared<agent_async::OneShot<DeliveryOutcome>>();
  delivery->dag_id = std::string(webhook_dispatch_detail::kDeliveryIdPrefix) + *hex;
  delivery->name = webhook->name;
  if (has_target) delivery->target = webhook->target;
  delivery->worker_list = webhook->worker_list;
  delivery->tenant_id = webhook->tenant_id;
  delivery->source = webhook->source;
  // In multi-tenant operation a dynamic webhook's run belongs to its tenant, so that only that
  // organisation (or a super administrator) can cancel it.
  const bool tenant_run = server_->config().multi_tenant && webhook->source == WebhookSource::dynamic && webhook->tenant_id;
  // Any other run goes to the server's default organisation, or to "default" when none is set.
  delivery->org_id = tenant_run ? *webhook->tenant_id
                                : server_->default_org_id().value_or(std::string(webhook_dispatch_detail::kDefaultTenant));
  delivery->input = std::move(input);

  // Raised before spawning, so the gauge covers the whole run; run_delivery lowers it at the end.
  metric_inflight_inc(delivery->name);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The task holds the shared Delivery, so the delivery outlives this coroutine.
  const auto spawned = server_->tasks().spawn(executor, "webhook delivery run", webhook_dispatch_detail::run_delivery(delivery));
  // A refused spawn never runs run_delivery, so the gauge is lowered here and the completion is
  // never fired.
  if (!spawned) {
    metric_inflight_dec(delivery->name);
    co_return std::unexpected(std::string("runtime is shutting down"));
  }
  co_return std::make_shared<DispatchHandle>(delivery->dag_id, delivery->completion);
}

agent_async::Task<void> RuntimeWebhookDispatch::emit_event(agent_proto::EventCategory category, std::string event,
                                                           std::string tenant_id, agent_proto::Json payload) {
  agent_proto::EventMsg message;
  message.category = category;
  message.event_type = std::move(event);
  message.data = std::move(payload);
  // The broadcast reaches only the subscribers that subscriber_reach allows for tenant_id. It must
  // come before the message is moved into telemetry.
  server_->router().broadcast_event(message, server::subscriber_reach(server_, tenant_id));
  server_->telemetry().emit(std::move(message));
  co_return;
}

void RuntimeWebhookDispatch::metric_inflight_inc(std::string_view name) {
  server_->metrics().inner().webhooks_in_flight->with_label_values({name}).inc();
}

void RuntimeWebhookDispatch::metric_inflight_dec(std::string_view name) {
  server_->metrics().inner().webhooks_in_flight->with_label_values({name}).dec();
}

void RuntimeWebhookDispatch::metric_received(std::string_view name) {
  server_->metrics().inner().webhooks_received->with_label_values({name}).inc();
}

// Labelled by both name and reason, so each cause of rejection is counted separately.
void RuntimeWebhookDispatch::metric_rejected(std::string_view name, std::string_view reason) {
  server_->metrics().inner().webhooks_rejected->with_label_values({name, reason}).inc();
}

}  // namespace agent_runtime::webhook
