/*
 * Declares the wire fields of the registration request and its acknowledgement, and gives the
 * request a redacted view for logs. The api_key field goes through SecretTextCodec. redacted_json
 * starts from the full encoding, then overwrites the secret and the capabilities with masked
 * forms. debug_string and operator<< print only that view.
 */
#include "agent_proto/message/registration_messages.hpp"

#include <ostream>

#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/secret_text.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {

using encoding::field;

template <>
struct encoding::Fields<RegisterMsg> {
  static constexpr auto value = encoding::record("RegisterMsg",
      field("id", &RegisterMsg::id),
      field("version", &RegisterMsg::version),
      field("protocol_version", &RegisterMsg::protocol_version),
      field("api_key", &RegisterMsg::api_key).codec<encoding::SecretTextCodec>(),
      field("capabilities", &RegisterMsg::capabilities),
      field("permissions", &RegisterMsg::permissions).defaulted(),
      field("process_info", &RegisterMsg::process_info));
};

template <>
struct encoding::Fields<RegisterAckMsg> {
  static constexpr auto value = encoding::record("RegisterAckMsg",
      field("handle", &RegisterAckMsg::handle),
      field("runtime_version", &RegisterAckMsg::runtime_version),
      field("runtime_protocol_version", &RegisterAckMsg::runtime_protocol_version),
      field("minimum_supported_version", &RegisterAckMsg::minimum_supported_version),
      field("active_extensions", &RegisterAckMsg::active_extensions),
      field("available_tools", &RegisterAckMsg::available_tools),
      field("available_workers", &RegisterAckMsg::available_workers),
      field("available_teams", &RegisterAckMsg::available_teams));
};

template struct encoding::RecordCodec<RegisterMsg>;
template struct encoding::RecordCodec<RegisterAckMsg>;

Json RegisterMsg::redacted_json() const {
  Json value = encoding::to_json(*this);
  // Replaced only when a key is set, so an unset key keeps its encoded form and stays
  // distinguishable from a set one; any set key shows as kRedactedSecret whatever its text.
  if (api_key) value["api_key"] = std::string(kRedactedSecret);
  // Replaced every time, since the capability set carries its own redacted form.
  value["capabilities"] = capabilities.redacted_json();
  return value;
}

// The prefix is the fixed text "RegisterMsg", not a kind text looked up from the record.
std::string RegisterMsg::debug_string() const { return "RegisterMsg " + json::dump(redacted_json()); }

std::ostream& operator<<(std::ostream& out, const RegisterMsg& message) { return out << message.debug_string(); }

}  // namespace agent_proto
