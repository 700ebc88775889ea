#pragma once

// The three routes of the observability listener: GET "/health" (liveness with the build's
// identity), GET "/readyz" (readiness for traffic) and GET "/metrics" (the Prometheus scrape).
// They read the server's flags and counters and write the two gauges that mirror them; they
// never fail and change nothing else. Binding and serving are in observability_binding.hpp.

#include <memory>

#include "agent_runtime/http/http_exchange.hpp"
#include "agent_runtime/http/http_routes.hpp"
#include "agent_runtime/observability/metrics.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}  // namespace agent_runtime::server

namespace agent_runtime::observability {

// The content type of the "/metrics" answer.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the three routes share: the server and its metrics.
struct ObservabilityState {
  std::shared_ptr<const server::RuntimeServer> server;
  MetricsHandle metrics;
};

// 200, application/json: {"active_dags":N,"build_sha_short":"<first 7 hex digits of the build's
// commit id>","uptime_secs":N,"version":"0.1.6"}, compact. Never fails.
[[nodiscard]] http::HttpResponse health_answer(const server::RuntimeServer& server);

// 200 "ready\n" once the server is marked ready, else 503 "not ready\n"; text/plain, charset
// utf-8. Reads the flag once. Never fails.
[[nodiscard]] http::HttpResponse readiness_answer(const server::RuntimeServer& server);

// Sets "quelmo_active_dags" to the active-run count and "quelmo_connected_extensions" to the
// router's connection count (each capped at the largest signed 64-bit value), then answers 200
// with the rendered metrics and kMetricsContentType. Concurrent scrapes may store their gauge
// values in either order. Never fails (rendering failures are reported inside the text).
[[nodiscard]] http::HttpResponse metrics_answer(const ObservabilityState& state);

// The route table: GET "/health", "/readyz" and "/metrics" over one shared ObservabilityState;
// other paths get the table's empty 404, other methods on these paths its empty 405. `server`
// must not be null; the table keeps it alive.
[[nodiscard]] http::HttpRoutes build_router(std::shared_ptr<const server::RuntimeServer> server);

}  // namespace agent_runtime::observability
