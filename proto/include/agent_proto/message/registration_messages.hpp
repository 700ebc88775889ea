#pragma once

// The records of the connection handshake. `RegisterMsg` (kind "register") is the first message
// of every connection: who connects, which protocol it speaks, its credential, and everything
// it declares and asks for. `RegisterAckMsg` (kind "register_ack") tells a newly registered
// peer its connection handle, the runtime's version and protocol range, and what the registry
// holds at that moment. Checking a registration, entering it into the registry and filling the
// acknowledgement belong to the connection handling.
//
// A registration's `api_key` and the orchestrator key inside its capabilities are secrets: the
// JSON form carries them unchanged, as peers rely on, but the diagnostic form never shows them.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/capability/permissions.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/message_kind.hpp"
#include "agent_proto/types/process_info.hpp"

namespace agent_proto {

// "id", "version" and "capabilities" are required (reported missing in that order).
// "protocol_version", "api_key" and "process_info" are absent when missing or null and left out
// when absent. "permissions" is empty when missing, a null is of the wrong kind, and is always
// written (an empty one as {}). No equality: the capabilities hold bindings, which have none.
struct RegisterMsg {
  static constexpr MessageKind kKind = MessageKind::Register;

  // The extension's identifier.
  std::string id;
  // The extension's own version.
  std::string version;
  // The protocol version the sender speaks; absent counts as "0.1" where versions are compared.
  std::optional<std::string> protocol_version;
  // The credential presented for authentication. Secret: never logged or shown in a diagnostic
  // form.
  std::optional<std::string> api_key;
  Capabilities capabilities;
  Permissions permissions;
  std::optional<ProcessInfo> process_info;

  // The record's JSON value (its payload) with a present `api_key`, and a present orchestrator
  // key inside the capabilities, each replaced by "[REDACTED]". Cannot fail.
  Json redacted_json() const;

  // The diagnostic rendering: "RegisterMsg " and the compact text of `redacted_json()` (keys
  // in ascending byte order). Cannot fail.
  std::string debug_string() const;
};

// Writes `debug_string()`, so the keys stay hidden wherever a registration is streamed.
std::ostream& operator<<(std::ostream& out, const RegisterMsg& message);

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
struct encoding::Codec<RegisterMsg> : encoding::RecordCodec<RegisterMsg> {};
extern template struct encoding::RecordCodec<RegisterMsg>;

template <>
struct encoding::Codec<RegisterAckMsg> : encoding::RecordCodec<RegisterAckMsg> {};
extern template struct encoding::RecordCodec<RegisterAckMsg>;

}  // namespace agent_proto
