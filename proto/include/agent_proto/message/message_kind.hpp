#pragma once

// The 17 kinds of message that travel in envelopes, in their fixed order, with the kind text
// that names each in an envelope's "type". A kind text is compared byte for byte: "Register" is
// no kind, only "register" is. This header names the kinds only; the records they carry are
// declared in the message headers of their family.

#include <array>
#include <cstdint>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

enum class MessageKind : std::uint8_t {
  Register,
  RegisterAck,
  Heartbeat,
  Shutdown,
  CapabilityUpdate,
  Request,
  Response,
  StreamOpen,
  StreamChunk,
  StreamSteer,
  StreamClose,
  Event,
  DagSubmit,
  DagStatus,
  PeerMessage,
  TeamExecute,
  TeamStatus,
};

inline constexpr std::size_t kMessageKindCount = 17;

// The kind texts in kind order; `encoding::text_of(kind)` gives one of them.
template <>
struct encoding::EnumTexts<MessageKind> {
  static constexpr std::array<std::string_view, kMessageKindCount> texts{
      "register",     "register_ack", "heartbeat",    "shutdown",    "capability_update", "request",
      "response",     "stream_open",  "stream_chunk", "stream_steer", "stream_close",     "event",
      "dag_submit",   "dag_status",   "peer_message", "team_execute", "team_status"};
};

}  // namespace agent_proto
