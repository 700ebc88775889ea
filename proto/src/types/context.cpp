/*
 * Gives the record encoding the fields of ContextMessage and Context and instantiates both codecs
 * in this file. In Context, system is marked null_if_absent, while messages carries no modifier.
 */
#include "agent_proto/types/context.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ContextMessage> {
  // Both ContextMessage fields, role and content, carry no modifier.
  static constexpr auto value = encoding::record("ContextMessage",
      encoding::field("role", &ContextMessage::role),
      encoding::field("content", &ContextMessage::content));
};

template <>
struct encoding::Fields<Context> {
  static constexpr auto value = encoding::record("Context",
      encoding::field("system", &Context::system).null_if_absent(),
      encoding::field("messages", &Context::messages));
};

template struct encoding::RecordCodec<ContextMessage>;
template struct encoding::RecordCodec<Context>;

}  // namespace agent_proto
