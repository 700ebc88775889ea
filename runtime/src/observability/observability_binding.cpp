/*
 * Starts the HTTP server that serves health, readiness and metrics. The function parses the
 * configured bind address, binds a listener and starts serving the routes from build_router. The
 * running listener is returned inside an ObservabilityBinding. Errors are split into
 * invalid_address, for text that does not parse, and io, for a bind that fails.
 */
#include "agent_runtime/observability/observability_binding.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/observability/observability_routes.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::observability {

namespace {

constexpr std::string_view kBindingLogTarget = "agent_runtime::observability";

}  // namespace

agent_async::Task<std::expected<ObservabilityBinding, ObservabilityBindError>> bind_observability(
    config::ObservabilityConfig config, std::shared_ptr<const server::RuntimeServer> server) {
  const std::string text = config.bind_addr();
  auto address = http::parse_socket_address(text);
  if (!address) {
    ObservabilityBindError error;
    error.kind = ObservabilityBindError::Kind::invalid_address;
    // The message shows the combined address text alongside the host and port it came from, which
    // helps trace a bad configuration value.
    error.message = fmt::format("invalid observability host:port '{}' (host='{}', port={}): {}", text, config.host,
                                config.port, address.error());
    co_return std::unexpected(std::move(error));
  }
  auto bound = co_await http::HttpServer::bind(std::move(*address));
  if (!bound) {
    ObservabilityBindError error;
    error.kind = ObservabilityBindError::Kind::io;
    error.message = bound.error().message();
    // An io error keeps the system error code as well as its text.
    error.code = bound.error();
    co_return std::unexpected(std::move(error));
  }
  // Requests are served under default HttpLimits.
  const http::HttpLimits limits;
  http::HttpRoutes routes = build_router(std::move(server));
  std::string failure_message = "observability server exited with error";
  http::ServingListener listener =
      co_await http::ServingListener::start(std::move(*bound), std::move(routes), limits, std::move(failure_message));
  ObservabilityBinding binding(std::move(listener));
  // The logged address is the one the listener reports, not the configured text.
  agent_log::info(kBindingLogTarget, "observability server listening", {{"addr", binding.local_address().to_string()}});
  co_return binding;
}

}  // namespace agent_runtime::observability
