#pragma once

// The rule that picks the next speaker of a conversation room: round robin, the least active
// participant, the one addressed by name, free for all, or a custom rule known by its name. The
// speaker rules themselves are the conversation service's. The policy is written only; requests
// name it in a lenient form of their own, read by the create-parameter readers.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/tagged.hpp"

namespace agent_proto {

namespace conversation_policy {

struct RoundRobin {
  friend bool operator==(const RoundRobin&, const RoundRobin&) = default;
};

struct LeastActive {
  friend bool operator==(const LeastActive&, const LeastActive&) = default;
};

struct AddressByName {
  friend bool operator==(const AddressByName&, const AddressByName&) = default;
};

struct FreeForAll {
  friend bool operator==(const FreeForAll&, const FreeForAll&) = default;
};

struct Custom {
  std::string name;
  friend bool operator==(const Custom&, const Custom&) = default;
};

}  // namespace conversation_policy

struct ConversationPolicy
    : std::variant<conversation_policy::RoundRobin, conversation_policy::LeastActive,
                   conversation_policy::AddressByName, conversation_policy::FreeForAll, conversation_policy::Custom> {
  using RoundRobin = conversation_policy::RoundRobin;
  using LeastActive = conversation_policy::LeastActive;
  using AddressByName = conversation_policy::AddressByName;
  using FreeForAll = conversation_policy::FreeForAll;
  using Custom = conversation_policy::Custom;
  using variant::variant;
};

// Written as {"kind": text} and, for a custom policy, "name" after the kind.
template <>
struct encoding::Tagged<ConversationPolicy> {
  static constexpr std::string_view name = "ConversationPolicy";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 5> texts{"round-robin", "least-active", "address-by-name",
                                                         "free-for-all", "custom"};
};

template <>
struct encoding::Codec<ConversationPolicy>
    : encoding::TaggedCodec<ConversationPolicy, encoding::Access::write_only> {};
extern template struct encoding::TaggedCodec<ConversationPolicy, encoding::Access::write_only>;

}  // namespace agent_proto
