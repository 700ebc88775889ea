/*
 * Registers Capabilities with the generic record codec and provides a debug rendering that masks
 * the orchestrator's API key. redacted_json encodes through that codec and then overwrites the key
 * in the JSON copy. debug_string and operator<< both print that redacted JSON, so the key's text
 * never reaches debug output.
 */
#include "agent_proto/capability/capabilities.hpp"

#include <ostream>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<Capabilities> {
  using C = Capabilities;
  // Each entry binds a JSON key to a member. orchestrator and skills_directory have no omit
  // modifier, while session_storage is the only field that uses omit_if_false.
  static constexpr auto value = encoding::record("Capabilities",
      encoding::field("tools", &C::tools).defaulted().omit_if_empty(),
      encoding::field("workers", &C::workers).defaulted().omit_if_empty(),
      encoding::field("teams", &C::teams).defaulted().omit_if_empty(),
      encoding::field("orchestrator", &C::orchestrator).defaulted(),
      encoding::field("events_subscribe", &C::events_subscribe).defaulted().omit_if_empty(),
      encoding::field("interceptors", &C::interceptors).defaulted().omit_if_empty(),
      encoding::field("skills_directory", &C::skills_directory).defaulted(),
      encoding::field("context_providers", &C::context_providers).defaulted().omit_if_empty(),
      encoding::field("session_storage", &C::session_storage).defaulted().omit_if_false(),
      encoding::field("webhooks", &C::webhooks).defaulted().omit_if_empty(),
      encoding::field("event_subscribers", &C::event_subscribers).defaulted().omit_if_empty(),
      encoding::field("schedules", &C::schedules).defaulted().omit_if_empty());
};

// The explicit instantiation compiles the codec for this record in this translation unit.
template struct encoding::RecordCodec<Capabilities>;

Json Capabilities::redacted_json() const {
  Json value = encoding::to_json(*this);
  // Only the JSON copy is changed; the key is replaced only when there is an orchestrator and its
  // api_key is set.
  if (orchestrator && orchestrator->api_key) value["orchestrator"]["api_key"] = std::string(kRedactedSecret);
  return value;
}

std::string Capabilities::debug_string() const { return "Capabilities " + json::dump(redacted_json()); }

std::ostream& operator<<(std::ostream& out, const Capabilities& capabilities) {
  return out << capabilities.debug_string();
}

}  // namespace agent_proto
