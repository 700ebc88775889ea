/*
 * Serves three GET routes. /health returns JSON with the active DAG count, a short commit hash,
 * uptime and version. /readyz returns plain text with status 200 or 503. /metrics refreshes two
 * gauges from live server state and then renders the registry. build_router creates one shared
 * state per router, and every route captures it.
 */
#include "agent_runtime/observability/observability_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/build_info.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::observability {

namespace {

constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Gauges take signed values, so counts above the int64 maximum are clamped. For example, 2^63
// becomes 2^63 - 1.
std::int64_t capped(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

http::HttpResponse answer(unsigned status, std::string_view content_type, std::string body) {
  http::HttpResponse response;
  response.status = status;
  response.content_type = std::string(content_type);
  response.body = std::move(body);
  return response;
}

// Route handlers take their state by value and run no later than the call that made them.
agent_async::Task<http::HttpResponse> serve_health(std::shared_ptr<const ObservabilityState> state) {
  co_return health_answer(*state->server);
}

agent_async::Task<http::HttpResponse> serve_readiness(std::shared_ptr<const ObservabilityState> state) {
  co_return readiness_answer(*state->server);
}

agent_async::Task<http::HttpResponse> serve_metrics(std::shared_ptr<const ObservabilityState> state) {
  co_return metrics_answer(*state);
}

}  // namespace

http::HttpResponse health_answer(const server::RuntimeServer& server) {
  agent_proto::Json body = agent_proto::Json::object();
  body["active_dags"] = static_cast<std::uint64_t>(server.active_dags());
  // The first seven characters of the commit, or the whole string if it is shorter.
  body["build_sha_short"] = std::string(kBuildCommit.substr(0, 7));
  body["uptime_secs"] = server.uptime_seconds();
  body["version"] = std::string(kBuildVersion);
  return answer(200, "application/json", agent_proto::json::dump(body));
}

http::HttpResponse readiness_answer(const server::RuntimeServer& server) {
  if (server.is_ready()) return answer(200, kTextContentType, "ready\n");
  return answer(503, kTextContentType, "not ready\n");
}

// Both gauges are set just before rendering, so each scrape reports the DAG and connection counts
// current at that moment.
http::HttpResponse metrics_answer(const ObservabilityState& state) {
  const MetricsHandleInner& inner = state.metrics.inner();
  inner.active_dags->series().set(capped(state.server->active_dags()));
  inner.connected_extensions->series().set(capped(state.server->router().connection_count()));
  return answer(200, kMetricsContentType, state.metrics.render());
}

http::HttpRoutes build_router(std::shared_ptr<const server::RuntimeServer> server) {
  // The state holds the server and its metrics handle. Each route lambda copies the shared
  // pointer, so the state lives as long as any route does.
  auto state = std::make_shared<const ObservabilityState>(ObservabilityState{server, server->metrics()});
  http::HttpRoutes routes;
  routes.add("GET", "/health", [state](http::HttpRequest) { return serve_health(state); });
  routes.add("GET", "/readyz", [state](http::HttpRequest) { return serve_readiness(state); });
  routes.add("GET", "/metrics", [state](http::HttpRequest) { return serve_metrics(state); });
  return routes;
}

}  // namespace agent_runtime::observability
