#pragma once

// The category of a runtime event carried by the wire event message (`category`, beside
// `event_type` and `data`). Each category has a JSON text and a CamelCase name; subscriptions to
// runtime events are matched against a topic built from the name. Forwarding and matching are the
// router's.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

enum class EventCategory : std::uint8_t {
  agent,
  dag,
  extension,
  budget,
  session,
  skill,
  registry,
  webhook,
  outbound_bus,
  schedule,
  sandbox,
  conversation,
};

template <>
struct encoding::EnumTexts<EventCategory> {
  static constexpr std::array<std::string_view, 12> texts{"agent",   "dag",      "extension",    "budget",
                                                          "session", "skill",    "registry",     "webhook",
                                                          "outbound_bus", "schedule", "sandbox", "conversation"};
  static constexpr std::array<std::string_view, 12> names{"Agent",   "Dag",      "Extension",   "Budget",
                                                          "Session", "Skill",    "Registry",    "Webhook",
                                                          "OutboundBus", "Schedule", "Sandbox", "Conversation"};
};

// The topic of a runtime event: the category's CamelCase name, ".", and the event type, the whole
// lower-cased ("outboundbus.flushed", "dag.node_started"). `event_type` is UTF-8 and is lower-cased
// by the Unicode rules, not only in its ASCII letters. Cannot fail; does not block.
[[nodiscard]] std::string event_topic(EventCategory category, std::string_view event_type);

}  // namespace agent_proto
