/*
 * Renders server replies about webhooks and events as plain text for the terminal. Each public
 * renderer reads arrays from a JSON reply, writes a header line carrying the array's element
 * count, then one line per element. Every line is appended through append_escaped_line. Text
 * fields missing from an element print as "?".
 */
#include "agent_cli/webhook_event_renderers.hpp"

#include <fmt/format.h>

#include "agent_cli/control_escape.hpp"
#include "agent_cli/reply_fields.hpp"
#include "lib/run_target.hpp"

namespace agent_cli {

namespace {

using agent_proto::Json;

// The number of elements of an array member found by reply::array(); 0 when there was none.
std::size_t count_of(const Json* elements) { return elements == nullptr ? 0 : elements->size(); }

// One line per subscriber of the array `subscribers` (none when it is null).
void subscriber_lines(std::string& out, const Json* subscribers) {
  // A reply without a subscribers array adds no lines here; the caller's header then shows a count
  // of 0.
  if (subscribers == nullptr) return;
  for (const auto& subscriber : *subscribers) {
    // Each missing field prints as "?", so a subscriber with only names gives "  - ext/sub
    // pattern=?".
    append_escaped_line(out, fmt::format("  - {}/{}  pattern={}", reply::text_or(subscriber, "extension_name", "?"),
                                         reply::text_or(subscriber, "subscriber_name", "?"),
                                         reply::text_or(subscriber, "pattern", "?")));
  }
}

// Writes one line per webhook, plus a second, indented line with its public URL when that URL is
// present and non-empty.
void webhook_lines(std::string& out, const Json& webhook) {
  std::string details;
  // The tenant part appears only when tenant_id is present, so details reads "tenant=t1,
  // mode=sync" or just "mode=sync".
  if (auto tenant = reply::text(webhook, "tenant_id")) details = "tenant=" + *tenant + ", ";
  details += "mode=" + reply::text_or(webhook, "response_mode", "?");
  std::string entry = fmt::format("  - [{}] {} ({}) target={}", reply::text_or(webhook, "source", "?"),
                                  reply::text_or(webhook, "name", "?"), details, run_target_text(webhook));
  // The last_fired suffix is added only when the reply has that field.
  if (auto fired = reply::text(webhook, "last_fired_at")) entry += " last_fired=" + *fired;
  append_escaped_line(out, entry);
  // An empty public_url is treated as absent and adds no line.
  if (auto url = reply::text(webhook, "public_url"); url && !url->empty()) append_escaped_line(out, "    " + *url);
}

}  // namespace

// The header count is 0 both for an empty array and for a reply without "webhooks".
std::string render_webhooks_text(const Json& reply) {
  std::string out;
  const Json* webhooks = reply::array(reply, "webhooks");
  append_escaped_line(out, fmt::format("Webhooks ({}):", count_of(webhooks)));
  if (webhooks != nullptr) {
    for (const auto& webhook : *webhooks) webhook_lines(out, webhook);
  }
  return out;
}

// Writes two sections, subscribers then recent events, each with its own header count; either
// section may be empty.
std::string render_events_list_text(const Json& reply) {
  std::string out;
  const Json* subscribers = reply::array(reply, "subscribers");
  append_escaped_line(out, fmt::format("Subscribers ({}):", count_of(subscribers)));
  subscriber_lines(out, subscribers);
  const Json* events = reply::array(reply, "events");
  append_escaped_line(out, fmt::format("Recent events ({}):", count_of(events)));
  if (events != nullptr) {
    for (const auto& event : *events) {
      append_escaped_line(out, fmt::format("  - [{}] {}  id={}", reply::text_or(event, "emitted_at", "?"),
                                           reply::text_or(event, "name", "?"), reply::text_or(event, "id", "?")));
    }
  }
  return out;
}

std::string render_events_subscribers_text(const Json& reply, std::string_view name) {
  std::string out;
  const Json* subscribers = reply::array(reply, "subscribers");
  append_escaped_line(out, fmt::format("Active subscribers for '{}' ({}):", name, count_of(subscribers)));
  subscriber_lines(out, subscribers);
  return out;
}

// "deduped" is checked before "accepted", so a reply with both true reports suppression. A reply
// with neither, or with both fields missing, reports rejection.
std::string render_events_fire_text(const Json& reply, std::string_view name) {
  std::string out;
  if (reply::boolean_or(reply, "deduped", false)) {
    append_escaped_line(out, fmt::format("Event '{}' suppressed by replay-dedupe (idempotency hit).", name));
  } else if (reply::boolean_or(reply, "accepted", false)) {
    // A missing event_id leaves the line ending in "id=".
    append_escaped_line(out, fmt::format("Event '{}' published. id={}", name, reply::text_or(reply, "event_id", "")));
  } else {
    append_escaped_line(out, fmt::format("Event '{}' rejected.", name));
  }
  return out;
}

}  // namespace agent_cli
