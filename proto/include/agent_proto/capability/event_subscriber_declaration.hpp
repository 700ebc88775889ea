#pragma once

// An outbound-event subscriber that an extension declares: a name unique within the extension
// and a dotted event-name pattern selecting the events delivered to it through
// "event_subscriber.invoke". The record carries the declaration; the registry checks the name
// and compiles the pattern when the extension registers.

#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct EventSubscriberDeclaration {
  std::string name;
  std::string pattern;
  std::optional<std::string> description;

  friend bool operator==(const EventSubscriberDeclaration&, const EventSubscriberDeclaration&) = default;
};

// `name` and `pattern` are required; `description` is absent when missing or null and written
// only when present. Array form: three elements ("struct EventSubscriberDeclaration with 3
// elements").
template <>
struct encoding::Codec<EventSubscriberDeclaration> : encoding::RecordCodec<EventSubscriberDeclaration> {};
extern template struct encoding::RecordCodec<EventSubscriberDeclaration>;

}  // namespace agent_proto
