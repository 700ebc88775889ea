#pragma once

// The records of the connection handshake that the runtime answers with. `RegisterAckMsg`
// (kind "register_ack") tells a newly registered peer its connection handle, the runtime's
// version and protocol range, and what the registry holds at that moment. Filling it and
// deciding whether to accept a registration belong to the connection handling.
// TODO(#8): `RegisterMsg` joins this family once the capability records exist.

#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/message/message_kind.hpp"

namespace agent_proto {

// Every field is required on read (a null is of the wrong kind) and always written.
struct RegisterAckMsg {
  static constexpr MessageKind kKind = MessageKind::RegisterAck;

  std::string handle;
  std::string runtime_version;
  std::string runtime_protocol_version;
  std::string minimum_supported_version;
  std::vector<std::string> active_extensions;
  std::vector<std::string> available_tools;
  std::vector<std::string> available_workers;
  std::vector<std::string> available_teams;

  friend bool operator==(const RegisterAckMsg&, const RegisterAckMsg&) = default;
};

template <>
struct encoding::Codec<RegisterAckMsg> : encoding::RecordCodec<RegisterAckMsg> {};
extern template struct encoding::RecordCodec<RegisterAckMsg>;

}  // namespace agent_proto
