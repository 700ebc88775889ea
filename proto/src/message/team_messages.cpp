/*
 * Declares the JSON fields of the team execution, team status and peer records, and instantiates
 * their record codecs here. The builder calls chained onto a field change how only that field is
 * encoded.
 */
#include "agent_proto/message/team_messages.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

using encoding::field;

template <>
struct encoding::Fields<TeamExecuteMsg> {
  static constexpr auto value = encoding::record("TeamExecuteMsg",
      field("execution_id", &TeamExecuteMsg::execution_id),
      field("team", &TeamExecuteMsg::team),
      field("input", &TeamExecuteMsg::input),
      field("overrides", &TeamExecuteMsg::overrides).defaulted().omit_if_empty());
};

template <>
struct encoding::Fields<TeamStatusMsg> {
  static constexpr auto value = encoding::record("TeamStatusMsg",
      field("execution_id", &TeamStatusMsg::execution_id),
      field("team", &TeamStatusMsg::team),
      field("status", &TeamStatusMsg::status),
      field("scope_chain", &TeamStatusMsg::scope_chain).defaulted(),
      field("nodes", &TeamStatusMsg::nodes),
      field("cost_total", &TeamStatusMsg::cost_total).defaulted());
};

template <>
struct encoding::Fields<PeerMsg> {
  static constexpr auto value = encoding::record("PeerMsg",
      field("dag_id", &PeerMsg::dag_id),
      field("from_node", &PeerMsg::from_node),
      field("to_node", &PeerMsg::to_node),
      field("data", &PeerMsg::data));
};

template struct encoding::RecordCodec<TeamExecuteMsg>;
template struct encoding::RecordCodec<TeamStatusMsg>;
template struct encoding::RecordCodec<PeerMsg>;

}  // namespace agent_proto
