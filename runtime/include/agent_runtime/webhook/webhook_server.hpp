#pragma once

// The webhook ingress: the HTTP listener of webhook calls. Outside services POST to
// "/webhooks/:name" (declared webhooks and the "default" tenant's dynamic ones) or
// "/webhooks/:tenant_id/:name"; each call becomes a workflow run of the webhook's target or
// worker list through `WebhookDispatch`, answered at once (async) or when the run ends (sync,
// bounded in time). "/webhooks/_health" answers a health probe, and "/hitl/approvals/:approval_id"
// reads and decides approvals (approval_routes.hpp), its callers authenticated by API key. The listener reaches the runtime
// only through the state below; it holds no connection to extensions.
//
// Calls may be signed: when the state holds a secret, every webhook call must carry
// "X-Quelmo-Signature: sha256=" and the hexadecimal HMAC-SHA256 of its raw body under the
// secret, or it is refused 401 before anything of it is recorded. Without a secret calls are not
// authenticated: whoever reaches the listener can trigger any webhook whose name it knows.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/clock.hpp"
#include "agent_async/task.hpp"
#include "agent_crypto/secret.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "agent_runtime/http/http_exchange.hpp"
#include "agent_runtime/http/http_routes.hpp"
#include "agent_runtime/http/http_server.hpp"
#include "agent_runtime/http/serving_listener.hpp"
#include "agent_runtime/server/register_authentication.hpp"
#include "agent_runtime/webhook/dedupe_store.hpp"
#include "agent_runtime/webhook/webhook_dispatch.hpp"

namespace agent_runtime::hitl {
class HitlCoordinator;
}  // namespace agent_runtime::hitl

namespace agent_runtime::webhook {

// What every route of the ingress reads; all shared, none changed while the listener serves.
struct WebhookServerState {
  std::shared_ptr<WebhookDispatch> dispatch;
  std::shared_ptr<DedupeStore> dedupe;
  std::shared_ptr<const config::WebhookIngressConfig> config;
  // The approvals coordinator, for the approvals routes; null without them.
  std::shared_ptr<hitl::HitlCoordinator> hitl;
  // How the approvals routes authenticate their callers (the server's, as for a Register); none
  // leaves the approvals routes unwired, as without a coordinator.
  std::optional<server::RegisterAuthentication> authentication;
  // Whether approvals are kept apart by organisation (`multi_tenant` of the configuration).
  bool multi_tenant = false;
  // The key webhook calls are signed with; null when calls are not signed.
  std::shared_ptr<const agent_crypto::secret::Secret> secret;
  // The clock a sync call's wait is timed on.
  std::shared_ptr<const agent_async::Clock> clock;
  // The pool a large body's signature check and reading run on (the server's CPU pool); null
  // checks and reads every body in place.
  std::shared_ptr<agent_async::BlockingPool> cpu;
};

// An answer of the ingress: `status` with `body` written as JSON text, content type
// "application/json". Pure.
[[nodiscard]] http::HttpResponse json_answer(unsigned status, const agent_proto::Json& body);

// The longest body whose signature check and reading run in place on the connection's strand;
// they cost a few hundred microseconds at this size, about what handing them to another thread
// and back costs.
inline constexpr std::size_t kInlineBodyBytes = std::size_t{64} * 1024;

// The header that carries a call's signature, and the prefix of its value.
inline constexpr std::string_view kSignatureHeader = "X-Quelmo-Signature";
inline constexpr std::string_view kSignaturePrefix = "sha256=";

// handle_webhook
//
// The answer to one call of a webhook route: `tenant` is the tenant of "/webhooks/:tenant_id/:name"
// (none on "/webhooks/:name"), `name` the last segment, both decoded; the body is read here.
// In this order: the lookup (404 {"code": "RegistryNotFound", "details": {"webhook"}, "error":
// "unknown_webhook"} without reading the body); the body within `max_body_bytes` (413
// {"error": "body_too_large", "max_body_bytes"}, WARN "webhook body read failed" with `err` and
// `webhook`); the signature when a secret is set (401 {"error": "invalid_signature"}); the
// replay check of the idempotency value (200 {"idempotency_value", "status": "duplicate",
// "webhook"} with the event "webhook_replay_dropped"); the event "webhook_received"; the run
// (500 {"code": "WebhookDispatchFailed", "error": "dispatch_failed", "reason"} when it cannot
// start; a value recorded for the call is forgotten then); then 202 {"dag_id", "status":
// "queued", "webhook"} with "webhook_dispatched" for an async webhook, or for a sync one the
// run's end: 200 {"dag_id", "result", "status": "completed", "webhook"} with
// "webhook_dispatched", 500 "dispatch_failed" with the failure text (the value forgotten), or
// 504 {"dag_id", "partial", "status": "timed_out", "timeout_ms", "webhook"} once min(T,
// `max_sync_timeout_ms`) has passed on the state's clock, T being the webhook's `timeout_ms` or
// the ceiling. Received and rejected calls are counted under the webhook's name, "_unknown" for
// a name no webhook has. Every answer is JSON. Runs on the connection's strand; a body over
// `kInlineBodyBytes` is checked against its signature and read as text and JSON on the state's
// CPU pool, the call waiting for it there.
[[nodiscard]] agent_async::Task<http::HttpResponse> handle_webhook(WebhookServerState state,
                                                                   std::optional<std::string> tenant, std::string name,
                                                                   http::HttpRequest request);

// The routes of the ingress: GET "/webhooks/_health" (200 {"status": "ok"}), POST
// "/webhooks/:tenant_id/:name" (the tenant "_health" answers 404 {"error": "unknown_webhook"}
// without anything else happening) and POST "/webhooks/:name", the two webhook routes reading
// their bodies themselves; GET and POST "/hitl/approvals/:approval_id" (approval_routes.hpp),
// the POST reading its body itself.
[[nodiscard]] http::HttpRoutes build_webhook_router_with_hitl(const WebhookServerState& state);

// Why the ingress did not bind: the address text is no literal socket address, or the system
// refused the listener; the text says which.
struct WebhookBindError {
  std::string message;
};

// The running ingress, owned by the server's handle. Move-only; dropping it without `shutdown`
// tells the listener to stop and does not wait.
class WebhookBinding {
 public:
  explicit WebhookBinding(http::ServingListener listener) : listener_(std::move(listener)) {}

  // The bound address, with the port the system chose when 0 was configured.
  [[nodiscard]] const http::SocketAddress& local_address() const { return listener_.local_address(); }

  // Stops accepting, closes idle connections, lets calls in progress finish (a sync call that
  // waits holds it up to its time limit) and completes when the listener's task has ended. Await
  // it at once, on the listener's io_context.
  [[nodiscard]] agent_async::Task<void> shutdown() { return listener_.shutdown(); }

 private:
  http::ServingListener listener_;
};

// Parses `config->bind_addr()` as a literal socket address, binds a TCP listener there on the
// awaiting coroutine's executor, serves `build_webhook_router_with_hitl(state)` on a task of its
// own (serving that ends with an error logs ERROR "webhook ingress server exited with error"
// with `err`), logs INFO "webhook ingress server listening" with `addr` and returns the binding. Errors: the address parse
// ("invalid socket address syntax") or the system's text. Bodies are read by the routes within
// their own limits; a connection idle between requests, a request that stalls once begun, or an
// answer not read, is cut after `limits.io_timeout` (30 s unless a test says otherwise); a
// handler's wait is never cut.
[[nodiscard]] agent_async::Task<std::expected<WebhookBinding, WebhookBindError>> bind_webhook_ingress_with_hitl(
    WebhookServerState state, http::HttpLimits limits = http::HttpLimits{});

}  // namespace agent_runtime::webhook
