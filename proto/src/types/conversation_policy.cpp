/*
 * Describes five ConversationPolicy alternatives for the tagged encoding and instantiates its
 * TaggedCodec with Access::write_only. Four of them carry no fields; only Custom carries one.
 */
#include "agent_proto/types/conversation_policy.hpp"

#include "agent_proto/encoding/tagged_impl.hpp"

namespace agent_proto {

// A struct_variant given only a name describes an alternative with no fields.
template <>
struct encoding::Fields<ConversationPolicy::RoundRobin> {
  static constexpr auto value = encoding::struct_variant("ConversationPolicy::RoundRobin");
};

template <>
struct encoding::Fields<ConversationPolicy::LeastActive> {
  static constexpr auto value = encoding::struct_variant("ConversationPolicy::LeastActive");
};

template <>
struct encoding::Fields<ConversationPolicy::AddressByName> {
  static constexpr auto value = encoding::struct_variant("ConversationPolicy::AddressByName");
};

template <>
struct encoding::Fields<ConversationPolicy::FreeForAll> {
  static constexpr auto value = encoding::struct_variant("ConversationPolicy::FreeForAll");
};

template <>
struct encoding::Fields<ConversationPolicy::Custom> {
  // Custom is the only alternative with a field, its name.
  static constexpr auto value = encoding::struct_variant("ConversationPolicy::Custom",
      encoding::field("name", &ConversationPolicy::Custom::name));
};

template struct encoding::TaggedCodec<ConversationPolicy, encoding::Access::write_only>;

}  // namespace agent_proto
