#include "agent_proto/types/event_category.hpp"

#include "agent_proto/text/case.hpp"

namespace agent_proto {

// Builds the topic from the category's camel-case name, a dot and the event type, then lower-cases
// the whole result, so the event type's case is lost as well.
std::string event_topic(EventCategory category, std::string_view event_type) {
  std::string topic(encoding::camel_case_name(category));
  topic += '.';
  topic += event_type;
  return text::lower_case(topic);
}

}  // namespace agent_proto
