/*
 * Registers NodeConfigOverride's five fields (model, concurrency, retry, timeout_ms and
 * validation_policies) with the record codec under same-named keys, and instantiates that codec
 * with default access.
 */
#include "agent_proto/types/node_config_override.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<NodeConfigOverride> {
  using N = NodeConfigOverride;
  static constexpr auto value = encoding::record("NodeConfigOverride",
      encoding::field("model", &N::model),
      encoding::field("concurrency", &N::concurrency),
      encoding::field("retry", &N::retry),
      encoding::field("timeout_ms", &N::timeout_ms),
      encoding::field("validation_policies", &N::validation_policies));
};

template struct encoding::RecordCodec<NodeConfigOverride>;

}  // namespace agent_proto
