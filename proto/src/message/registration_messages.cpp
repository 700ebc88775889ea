#include "agent_proto/message/registration_messages.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

using encoding::field;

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

template struct encoding::RecordCodec<RegisterAckMsg>;

}  // namespace agent_proto
