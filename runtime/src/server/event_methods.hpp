#pragma once

// The request handlers of the outbound event bus: "event.publish" puts a named event on the bus
// and starts its delivery without waiting for it; "event.subscribe_list" answers the declared
// subscribers and the kept events; "event.subscribers_active" answers the subscribers an event of
// a name would reach. The bus does the work (outbound_bus/outbound_bus.hpp); these handlers read
// the parameters leniently (a value of the wrong JSON type counts as absent), decide the caller's
// organisation and shape the answers. In multi-tenant operation a caller publishes for its own
// organisation and sees only the events and the subscribers of its reach (its organisation, or
// every one for "super_admin"); a subscriber belongs to the organisation of its connection's
// principal.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "event.publish": publishes "name" (a text, passed as given; the bus checks it) with "payload"
// (any value, null when absent), "idempotency_key" (a text; "" counts as absent), "tenant_id" (a
// text, not trimmed; "" counts as absent) and "scope" (an object or array read as an
// `EventScope`; anything it cannot read gives the empty scope). The tenant is "tenant_id" or the
// empty text; in multi-tenant operation it is decided by `caller_tenant` (absent: the caller's
// organisation; another organisation refused unless "super_admin"). Answers {"accepted": true,
// "deduped": false, "event_id"} once the event is accepted, its delivery started on a task of its
// own; {"accepted": false, "deduped": true} for a replay. Errors: EVENT_BUS_CONFIG_INVALID
// "event.publish missing 'name'" when "name" is not a text; the tenant's AUTHORIZATION_DENIED;
// the bus's error unchanged. No error publishes or delivers anything.
[[nodiscard]] agent_async::Task<MethodResult> event_publish(std::shared_ptr<const RuntimeServer> server,
                                                            const agent_proto::Json& params,
                                                            const auth::Principal& caller, const std::string& handle);

// "event.subscribe_list": {"events": the kept events (envelopes) of tenant "tenant_id" and name
// "name" (each a filter when a non-empty text), oldest first, at most "limit" (a non-negative
// integer used without a cap; anything else gives `event_bus.default_list_page_size`);
// "subscribers": every declared subscriber (`OutboundBus::list_subscribers`)}. In multi-tenant
// operation the tenant filter is `caller_tenant_filter`'s and only the subscribers of the
// caller's reach are listed. Errors: the tenant's AUTHORIZATION_DENIED; the bus's
// EVENT_BUS_DISPATCH_FAILED "list_event_bus_events failed" (no subscribers answered then).
[[nodiscard]] agent_async::Task<MethodResult> event_subscribe_list(std::shared_ptr<const RuntimeServer> server,
                                                                   const agent_proto::Json& params,
                                                                   const auth::Principal& caller,
                                                                   const std::string& handle);

// "event.subscribers_active": {"subscribers": the subscribers an event named "name" (any text,
// "" included) would reach, as `OutboundBus::active_for_pattern` finds them}, in multi-tenant
// operation only those of the caller's reach. Error: EVENT_BUS_CONFIG_INVALID
// "event.subscribers_active missing 'name'" when "name" is not a text.
[[nodiscard]] agent_async::Task<MethodResult> event_subscribers_active(std::shared_ptr<const RuntimeServer> server,
                                                                       const agent_proto::Json& params,
                                                                       const auth::Principal& caller,
                                                                       const std::string& handle);

}  // namespace agent_runtime::server::methods
