#include "agent_proto/message/team_messages.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

using encoding::field;

template <>
struct encoding::Fields<PeerMsg> {
  static constexpr auto value = encoding::record("PeerMsg",
      field("dag_id", &PeerMsg::dag_id),
      field("from_node", &PeerMsg::from_node),
      field("to_node", &PeerMsg::to_node),
      field("data", &PeerMsg::data));
};

template struct encoding::RecordCodec<PeerMsg>;

}  // namespace agent_proto
