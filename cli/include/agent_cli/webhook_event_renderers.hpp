#pragma once

// The text layouts of `webhooks list` and `events list|subscribers|fire`, as pure functions of
// the runtime's reply (and of the `--name` the operator gave). A layout never fails: a member
// that a reply lacks, or holds with another JSON type, takes its default ("?" for most texts)
// or leaves its part of a line out, and a reply that is no object (JSON null included) reads as
// an empty one. Entries keep the order of the reply's arrays. Every line ends with "\n", and
// every text of a reply is shown with its control characters escaped (control_escape.hpp).
// Connecting and asking belong to webhook_event_commands.hpp.

#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_cli {

// render_webhooks_text()
//
// The "webhook.list" reply: "Webhooks ({n}):" with the number of elements of "webhooks" (every
// element counts, objects or not), then per element
// "  - [{source}] {name} ({details}) target={target}", where the details are "tenant={tenant_id}"
// when "tenant_id" is a string (even an empty one) and always "mode={response_mode}", joined with
// ", ", and the target follows run_target_text(); " last_fired={last_fired_at}" is added when
// "last_fired_at" is a string. A non-empty "public_url" gets a line "    {public_url}" of its own.
[[nodiscard]] std::string render_webhooks_text(const agent_proto::Json& reply);

// render_events_list_text()
//
// The "event.subscribe_list" reply: "Subscribers ({n}):" and a line
// "  - {extension_name}/{subscriber_name}  pattern={pattern}" per element of "subscribers",
// then "Recent events ({n}):" and a line "  - [{emitted_at}] {name}  id={id}" per element of
// "events". Both headers are always written.
[[nodiscard]] std::string render_events_list_text(const agent_proto::Json& reply);

// render_events_subscribers_text()
//
// The "event.subscribers_active" reply for the event name `name`:
// "Active subscribers for '{name}' ({n}):", then the subscriber lines of
// render_events_list_text().
[[nodiscard]] std::string render_events_subscribers_text(const agent_proto::Json& reply, std::string_view name);

// render_events_fire_text()
//
// The one line of an "event.publish" reply for the event name `name` (never a name of the
// reply): "Event '{name}' suppressed by replay-dedupe (idempotency hit)." when "deduped" is true;
// otherwise "Event '{name}' published. id={event_id}" when "accepted" is true ("event_id" empty
// when missing); otherwise "Event '{name}' rejected.". Only JSON booleans count as true.
[[nodiscard]] std::string render_events_fire_text(const agent_proto::Json& reply, std::string_view name);

}  // namespace agent_cli
