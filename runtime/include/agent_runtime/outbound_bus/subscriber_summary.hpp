#pragma once

// How the outbound event bus describes one event subscriber that a connected extension declared:
// the extension's name, the subscriber's name and pattern as declared, and its description. The
// "event.subscribe_list" and "event.subscribers_active" requests answer with these. A plain
// record, written only: nothing reads one back.

#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"

namespace agent_runtime::outbound_bus {

struct SubscriberSummary {
  // The id the declaring extension registered with.
  std::string extension_name;
  // The declaration's `name`.
  std::string subscriber_name;
  // The declaration's `pattern`, as declared.
  std::string pattern;
  std::optional<std::string> description;
  // The bus fills none; the field is for callers that know a subscriber's tenant.
  std::optional<std::string> tenant_id;

  friend bool operator==(const SubscriberSummary&, const SubscriberSummary&) = default;
};

}  // namespace agent_runtime::outbound_bus

// Written as an object with "extension_name", "subscriber_name" and "pattern" always, then
// "description" and "tenant_id" when present, in this order.
template <>
struct agent_proto::encoding::Codec<agent_runtime::outbound_bus::SubscriberSummary>
    : agent_proto::encoding::RecordCodec<agent_runtime::outbound_bus::SubscriberSummary,
                                         agent_proto::encoding::Access::write_only> {};
extern template struct agent_proto::encoding::RecordCodec<agent_runtime::outbound_bus::SubscriberSummary,
                                                          agent_proto::encoding::Access::write_only>;
