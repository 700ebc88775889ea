#pragma once

// The records that travel between the nodes of a workflow. `PeerMsg` (kind "peer_message")
// carries a JSON value from one node to another; the runtime forwards it to the peer that
// registered the target worker. Forwarding, and any check of the nodes or the run named, belong
// to the connection handling.
// TODO(#8): `TeamExecuteMsg` and `TeamStatusMsg` join this family once the team and run-status
// records they carry exist.

#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/message_kind.hpp"

namespace agent_proto {

// All four fields required ("data" may be null) and always written.
struct PeerMsg {
  static constexpr MessageKind kKind = MessageKind::PeerMessage;

  std::string dag_id;
  std::string from_node;
  std::string to_node;
  Json data;

  friend bool operator==(const PeerMsg&, const PeerMsg&) = default;
};

template <>
struct encoding::Codec<PeerMsg> : encoding::RecordCodec<PeerMsg> {};
extern template struct encoding::RecordCodec<PeerMsg>;

}  // namespace agent_proto
