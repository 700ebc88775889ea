/*
 * Serves the three event-bus requests over the server's outbound bus. Each handler reads its
 * parameters through `RequestParams` and the lenient readers defined here, calls the bus, and
 * turns the bus's answer into JSON. Publishing settles the tenant through `caller_tenant` before
 * the bus sees the event, and it starts delivery only after the bus has accepted the event. Both
 * listing handlers pass `caller_reach` as the subscriber filter: empty in single-tenant operation,
 * otherwise a principal lookup per subscriber handle. All three ignore the connection handle they
 * are given.
 */
#include "server/event_methods.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/outbound_bus/outbound_bus.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using outbound_bus::HandleFilter;
using outbound_bus::OutboundBus;

namespace {

// The text parameter `key` when it is a non-empty text.
std::optional<std::string_view> non_empty_text(const RequestParams& params, std::string_view key) {
  auto text = params.text(key);
  // An absent value, a value that is not a text and the empty text all give nullopt, so sending ""
  // is the same as not sending the key.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// "limit" when it is a non-negative integer; `fallback` otherwise (a negative number, a number
// written with a fraction or an exponent, any other type, or none).
std::uint64_t listing_limit(const RequestParams& params, std::uint64_t fallback) {
  const Json* limit = params.value("limit");
  if (limit == nullptr) return fallback;
  // An unsigned JSON number is used as it is. A signed one is used only when it is zero or more:
  // -5 gives `fallback`, and 5 gives 5.
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return fallback;
}

// The scope of a publish: "scope" read as an `EventScope`, or the empty scope when it is absent
// or cannot be read.
agent_proto::EventScope publish_scope(const RequestParams& params) {
  const Json* scope = params.value("scope");
  if (scope == nullptr) return {};
  // A scope that fails to decode is not reported as an error; the publish goes ahead with the
  // empty scope.
  auto read = agent_proto::encoding::from_json<agent_proto::EventScope>(*scope);
  if (!read) return {};
  return std::move(*read);
}

// The extensions whose subscribers `caller` may see: every one in single-tenant operation; in
// multi-tenant operation those whose connection's principal belongs to an organisation within
// the caller's reach.
HandleFilter caller_reach(const std::shared_ptr<const RuntimeServer>& server, const auth::Principal& caller) {
  // An empty `HandleFilter` means no filtering. The multi-tenant filter captures the server
  // pointer and the caller by value, so it does not refer to this call's frame.
  if (!server->config().multi_tenant) return {};
  return [server, caller](std::string_view handle) {
    const std::optional<auth::Principal> subscriber = server->principal_for(handle);
    // A handle with no principal is never visible. `true` is passed because the single-tenant case
    // has already returned above.
    return subscriber && visible_to_caller(true, caller, subscriber->org_id);
  };
}

Json summaries_json(const std::vector<outbound_bus::SubscriberSummary>& summaries) {
  Json listed = Json::array();
  for (const auto& summary : summaries) listed.push_back(agent_proto::encoding::to_json(summary));
  return listed;
}

}  // namespace

agent_async::Task<MethodResult> event_publish(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                              const auth::Principal& caller, const std::string& /*handle*/) {
  const RequestParams read(params);
  const auto name = read.text("name");
  // Only the type of "name" is checked here; an empty text goes to the bus unchanged.
  if (!name) co_return std::unexpected(FrameworkError(FrameworkErrorCode::EventBusConfigInvalid, "event.publish missing 'name'"));
  // The tenant is settled before anything reaches the bus, so a refused tenant publishes nothing.
  auto tenant = caller_tenant(server->config().multi_tenant, caller, non_empty_text(read, "tenant_id"), "");
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  const Json* given_payload = read.value("payload");
  // The payload is copied because `params` is only borrowed; an absent payload becomes JSON null.
  Json payload = given_payload != nullptr ? *given_payload : Json();
  std::optional<std::string> key;
  if (auto given = non_empty_text(read, "idempotency_key")) key.emplace(*given);
  agent_proto::EventScope scope = publish_scope(read);
  std::string event_name(*name);

  const std::shared_ptr<OutboundBus>& bus = server->outbound_bus();
  auto published = co_await bus->publish(std::move(event_name), std::move(payload), std::move(*tenant), std::move(key),
                                         std::move(scope));
  if (!published) co_return std::unexpected(std::move(published).error());
  // A successful publish that carries no event means the bus treated it as a replay, so nothing is
  // delivered.
  if (!*published) co_return Json{{"accepted", false}, {"deduped", true}};
  // The id is copied out before the event is moved into `start_delivery`.
  std::string event_id = (*published)->id;
  co_await OutboundBus::start_delivery(bus, std::move(*published));
  co_return Json{{"accepted", true}, {"deduped", false}, {"event_id", std::move(event_id)}};
}

agent_async::Task<MethodResult> event_subscribe_list(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                     const auth::Principal& caller, const std::string& /*handle*/) {
  const RequestParams read(params);
  const config::RuntimeConfig& config = server->config();
  auto tenant = caller_tenant_filter(config.multi_tenant, caller, non_empty_text(read, "tenant_id"));
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  std::optional<std::string> name;
  if (auto given = non_empty_text(read, "name")) name.emplace(*given);
  const std::uint64_t limit = listing_limit(read, config.event_bus.default_list_page_size);

  const std::shared_ptr<OutboundBus>& bus = server->outbound_bus();
  // The subscribers are read before the events are awaited; if the event listing then fails, this
  // list is discarded with the error.
  Json subscribers = summaries_json(bus->list_subscribers(caller_reach(server, caller)));
  auto events = co_await bus->list_events(std::move(*tenant), std::move(name), limit);
  if (!events) co_return std::unexpected(std::move(events).error());
  Json listed = Json::array();
  for (const auto& event : *events) listed.push_back(agent_proto::encoding::to_json(*event));
  co_return Json{{"events", std::move(listed)}, {"subscribers", std::move(subscribers)}};
}

agent_async::Task<MethodResult> event_subscribers_active(std::shared_ptr<const RuntimeServer> server,
                                                         const Json& params, const auth::Principal& caller,
                                                         const std::string& /*handle*/) {
  const auto name = RequestParams(params).text("name");
  if (!name) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::EventBusConfigInvalid, "event.subscribers_active missing 'name'"));
  }
  // Any text is passed to the bus as the name, including the empty one.
  const auto active = server->outbound_bus()->active_for_pattern(*name, caller_reach(server, caller));
  co_return Json{{"subscribers", summaries_json(active)}};
}

}  // namespace agent_runtime::server::methods
