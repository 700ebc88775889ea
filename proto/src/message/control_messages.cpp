/*
 * Registers the JSON field layout of four control messages with the record encoder and compiles
 * their codecs here, then adds a redacted debug form for capability updates. Each Fields
 * specialization pairs a JSON name with a member pointer.
 */
#include "agent_proto/message/control_messages.hpp"

#include <ostream>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {

using encoding::field;

template <>
struct encoding::Fields<HeartbeatMsg> {
  static constexpr auto value = encoding::record("HeartbeatMsg",
      field("seq", &HeartbeatMsg::seq),
      field("load", &HeartbeatMsg::load));
};

template <>
struct encoding::Fields<ShutdownMsg> {
  static constexpr auto value = encoding::record("ShutdownMsg",
      field("reason", &ShutdownMsg::reason),
      field("timeout_ms", &ShutdownMsg::timeout_ms).defaulted());
};

template <>
struct encoding::Fields<RemovedCapabilities> {
  static constexpr auto value = encoding::record("RemovedCapabilities",
      field("tools", &RemovedCapabilities::tools).defaulted().omit_if_empty(),
      field("workers", &RemovedCapabilities::workers).defaulted().omit_if_empty(),
      field("teams", &RemovedCapabilities::teams).defaulted().omit_if_empty());
};

template <>
struct encoding::Fields<CapabilityUpdateMsg> {
  static constexpr auto value = encoding::record("CapabilityUpdateMsg",
      field("added", &CapabilityUpdateMsg::added),
      field("removed", &CapabilityUpdateMsg::removed));
};

// These explicit instantiations compile each RecordCodec in this file from the templates in
// record_impl.hpp.
template struct encoding::RecordCodec<HeartbeatMsg>;
template struct encoding::RecordCodec<ShutdownMsg>;
template struct encoding::RecordCodec<RemovedCapabilities>;
template struct encoding::RecordCodec<CapabilityUpdateMsg>;

// Encodes the whole message, then overwrites "added" with its redacted form when added holds a
// value; removed stays as encoded.
Json CapabilityUpdateMsg::redacted_json() const {
  Json value = encoding::to_json(*this);
  if (added) value["added"] = added->redacted_json();
  return value;
}

// The result is a fixed prefix followed by the compact dump, with no line breaks.
std::string CapabilityUpdateMsg::debug_string() const { return "CapabilityUpdateMsg " + json::dump(redacted_json()); }

std::ostream& operator<<(std::ostream& out, const CapabilityUpdateMsg& message) {
  return out << message.debug_string();
}

}  // namespace agent_proto
