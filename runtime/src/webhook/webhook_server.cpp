/*
 * Serves the webhook listener: a health probe, webhook calls addressed by tenant and name or by
 * name alone, and reads and answers of approvals, each handler holding its own copy of the shared
 * state. Webhook calls are passed on to handle_webhook, and every answer here is built by
 * json_answer. Binding parses the configured address, binds a socket, starts a serving listener
 * over these routes and logs where it listens.
 */
#include "agent_runtime/webhook/webhook_server.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/http/http_server.hpp"
#include "agent_runtime/webhook/approval_routes.hpp"

namespace agent_runtime::webhook {

using agent_proto::Json;
using http::HttpRequest;
using http::HttpResponse;

namespace {

// The tenant path segment that is never a tenant: the listener's health probe lives beside it.
constexpr std::string_view kHealthTenant = "_health";
constexpr std::string_view kWebhookServerLogTarget = "agent_runtime::webhook::server";

agent_async::Task<HttpResponse> health(HttpRequest /*request*/) {
  co_return json_answer(200, Json{{"status", "ok"}});
}

// Missing path parameters become empty strings. The "_health" tenant is refused before any lookup,
// so a POST under /webhooks/_health/ never reaches a tenant's webhook; the answer carries the same
// error as an unknown webhook.
agent_async::Task<HttpResponse> tenant_webhook(WebhookServerState state, HttpRequest request) {
  std::string tenant(request.param("tenant_id").value_or(""));
  std::string name(request.param("name").value_or(""));
  if (tenant == kHealthTenant) co_return json_answer(404, Json{{"error", "unknown_webhook"}});
  co_return co_await handle_webhook(std::move(state), std::move(tenant), std::move(name), std::move(request));
}

// Passes no tenant, so the lookup goes by name alone.
agent_async::Task<HttpResponse> named_webhook(WebhookServerState state, HttpRequest request) {
  std::string name(request.param("name").value_or(""));
  co_return co_await handle_webhook(std::move(state), std::nullopt, std::move(name), std::move(request));
}

}  // namespace

HttpResponse json_answer(unsigned status, const Json& body) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.body = agent_proto::json::dump(body);
  return response;
}

// Each POST route takes its body by handler, so for webhook calls handle_webhook reads the body
// itself under the configured max_body_bytes; the approval GET leaves body handling at its
// default.
http::HttpRoutes build_webhook_router_with_hitl(const WebhookServerState& state) {
  http::HttpRoutes routes;
  routes.add("GET", "/webhooks/_health", health);
  routes.add(
      "POST", "/webhooks/:tenant_id/:name",
      [state](HttpRequest request) { return tenant_webhook(state, std::move(request)); }, http::BodyHandling::by_handler);
  routes.add(
      "POST", "/webhooks/:name", [state](HttpRequest request) { return named_webhook(state, std::move(request)); },
      http::BodyHandling::by_handler);
  routes.add("GET", "/hitl/approvals/:approval_id",
             [state](HttpRequest request) { return hitl_approval_get_handler(state, std::move(request)); });
  routes.add(
      "POST", "/hitl/approvals/:approval_id",
      [state](HttpRequest request) { return hitl_approval_handler(state, std::move(request)); },
      http::BodyHandling::by_handler);
  return routes;
}

// A bad address or a failed bind becomes a WebhookBindError carrying its message, before any route
// is built. The log names the listener's own local address, not the configured text.
agent_async::Task<std::expected<WebhookBinding, WebhookBindError>> bind_webhook_ingress_with_hitl(
    WebhookServerState state, http::HttpLimits limits) {
  auto address = http::parse_socket_address(state.config->bind_addr());
  if (!address) co_return std::unexpected(WebhookBindError{std::move(address).error()});
  auto bound = co_await http::HttpServer::bind(std::move(*address));
  if (!bound) co_return std::unexpected(WebhookBindError{bound.error().message()});
  http::HttpRoutes routes = build_webhook_router_with_hitl(state);
  std::string failure_message = "webhook ingress server exited with error";
  http::ServingListener listener =
      co_await http::ServingListener::start(std::move(*bound), std::move(routes), limits, std::move(failure_message));
  agent_log::info(kWebhookServerLogTarget, "webhook ingress server listening",
                  {{"addr", listener.local_address().to_string()}});
  co_return WebhookBinding(std::move(listener));
}

}  // namespace agent_runtime::webhook
