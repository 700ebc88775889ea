/*
 * Registers EventSubscriberDeclaration with the generic record codec; its three fields, name,
 * pattern and description, all have no default.
 */
#include "agent_proto/capability/event_subscriber_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<EventSubscriberDeclaration> {
  static constexpr auto value = encoding::record("EventSubscriberDeclaration",
      encoding::field("name", &EventSubscriberDeclaration::name),
      encoding::field("pattern", &EventSubscriberDeclaration::pattern),
      encoding::field("description", &EventSubscriberDeclaration::description));
};

// The explicit instantiation compiles this record's codec here.
template struct encoding::RecordCodec<EventSubscriberDeclaration>;

}  // namespace agent_proto
