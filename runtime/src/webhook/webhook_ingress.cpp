/*
 * Builds the webhook listener's shared state from the runtime server's config and services, warns
 * when calls would go unchecked on an address other than loopback, then binds the listener. A
 * failed bind is logged and yields no binding, so the runtime keeps running without webhooks.
 */
#include "agent_runtime/webhook/webhook_ingress.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/http/socket_address.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/webhook/runtime_webhook_dispatch.hpp"

namespace agent_runtime::webhook {

namespace {

constexpr std::string_view kWebhookIngressLogTarget = "agent_runtime::webhook_runtime";

bool is_loopback(const http::SocketAddress& address) {
  if (address.family == http::SocketAddress::Family::v6) return address.ip == "::1";
  return address.ip.starts_with("127.");
}

}  // namespace

agent_async::Task<std::optional<WebhookBinding>> start_webhook_ingress(
    std::shared_ptr<const server::RuntimeServer> server) {
  WebhookServerState state;
  state.config = std::make_shared<const config::WebhookIngressConfig>(server->config().webhook_ingress);
  state.dispatch = std::make_shared<RuntimeWebhookDispatch>(server);
  state.dedupe = std::make_shared<InMemoryDedupeStore>(
      static_cast<std::size_t>(state.config->in_memory_dedupe_capacity), server->clock());
  state.hitl = server->hitl();
  state.authentication = server->register_authentication();
  state.multi_tenant = server->config().multi_tenant;
  state.secret = server->webhook_secret();
  state.clock = server->clock();
  state.cpu = server->cpu();

  const std::string addr = state.config->bind_addr();
  const auto address = http::parse_socket_address(addr);
  // No secret means signatures are never checked; an address that fails to parse draws no warning
  // here, and the bind then fails on the same text.
  if (!state.secret && address && !is_loopback(*address)) {
    agent_log::warn(kWebhookIngressLogTarget,
                    "webhook ingress accepts unsigned calls on a non-loopback address; set QUELMO_WEBHOOK_SECRET",
                    {{"addr", addr}});
  }
  auto bound = co_await bind_webhook_ingress_with_hitl(std::move(state));
  if (!bound) {
    agent_log::warn(kWebhookIngressLogTarget, "webhook ingress did not bind; continuing without webhooks",
                    {{"error", bound.error().message}});
    co_return std::nullopt;
  }
  co_return std::move(*bound);
}

}  // namespace agent_runtime::webhook
