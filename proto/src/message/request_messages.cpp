/*
 * Declares the JSON field names and order of the request, response and event records. It also
 * instantiates their record codecs here, so the definitions from record_impl.hpp are compiled for
 * these types.
 */
#include "agent_proto/message/request_messages.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

using encoding::field;

template <>
struct encoding::Fields<RequestMsg> {
  static constexpr auto value = encoding::record("RequestMsg",
      field("method", &RequestMsg::method),
      field("params", &RequestMsg::params).defaulted(),
      field("timeout_ms", &RequestMsg::timeout_ms));
};

template <>
struct encoding::Fields<ResponseMsg> {
  static constexpr auto value = encoding::record("ResponseMsg",
      field("result", &ResponseMsg::result),
      field("error", &ResponseMsg::error));
};

template <>
struct encoding::Fields<EventMsg> {
  static constexpr auto value = encoding::record("EventMsg",
      field("category", &EventMsg::category),
      field("event_type", &EventMsg::event_type),
      field("data", &EventMsg::data));
};

// The Fields specializations above must be visible before these explicit instantiations use them.
template struct encoding::RecordCodec<RequestMsg>;
template struct encoding::RecordCodec<ResponseMsg>;
template struct encoding::RecordCodec<EventMsg>;

}  // namespace agent_proto
