#pragma once

// A replacement of some of one node's settings: its model, its concurrency limit, its retry
// policy, its time limit and its per-field validation policies. Every field is optional; a
// present field replaces the node's setting and an absent one leaves it as it was. Teams,
// team runs and workflow runs hold maps of these; the order in which several apply to one node
// belongs to the graph model and the server.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/schema/validation_policy.hpp"
#include "agent_proto/types/retry_policy.hpp"

namespace agent_proto {

struct NodeConfigOverride {
  std::optional<std::string> model;
  std::optional<std::uint32_t> concurrency;
  std::optional<RetryPolicy> retry;
  // Milliseconds.
  std::optional<std::uint64_t> timeout_ms;
  // Field name to policy; present and empty differs from absent.
  std::optional<std::map<std::string, ValidationPolicy>> validation_policies;

  friend bool operator==(const NodeConfigOverride&, const NodeConfigOverride&) = default;
};

// Every key is absent when missing or null and left out when absent (an empty policy map is
// written as {}); {} is a valid override that changes nothing. Array form: exactly five
// elements, null allowed ("struct NodeConfigOverride with 5 elements").
template <>
struct encoding::Codec<NodeConfigOverride> : encoding::RecordCodec<NodeConfigOverride> {};
extern template struct encoding::RecordCodec<NodeConfigOverride>;

}  // namespace agent_proto
