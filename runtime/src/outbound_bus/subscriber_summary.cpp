/*
 * Registers SubscriberSummary's field table with the record encoding and explicitly instantiates
 * its write-only codec, so summaries can be encoded but not decoded. tenant_id is encoded along
 * with the four descriptive fields.
 */
#include "agent_runtime/outbound_bus/subscriber_summary.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto::encoding {

using agent_runtime::outbound_bus::SubscriberSummary;

template <>
struct Fields<SubscriberSummary> {
  static constexpr auto value = record("SubscriberSummary", field("extension_name", &SubscriberSummary::extension_name),
                                       field("subscriber_name", &SubscriberSummary::subscriber_name),
                                       field("pattern", &SubscriberSummary::pattern),
                                       field("description", &SubscriberSummary::description),
                                       field("tenant_id", &SubscriberSummary::tenant_id));
};

template struct RecordCodec<SubscriberSummary, Access::write_only>;

}  // namespace agent_proto::encoding
