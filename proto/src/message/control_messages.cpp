#include "agent_proto/message/control_messages.hpp"

#include "agent_proto/encoding/record_impl.hpp"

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

template struct encoding::RecordCodec<HeartbeatMsg>;
template struct encoding::RecordCodec<ShutdownMsg>;
template struct encoding::RecordCodec<RemovedCapabilities>;

}  // namespace agent_proto
