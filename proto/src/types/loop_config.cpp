/*
 * Registers LoopConfig's four fields with the record codec under same-named keys, marks only
 * on_max as defaulted, and instantiates that codec for the type.
 */
#include "agent_proto/types/loop_config.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<LoopConfig> {
  static constexpr auto value = encoding::record("LoopConfig",
      encoding::field("between", &LoopConfig::between),
      encoding::field("condition", &LoopConfig::condition),
      encoding::field("max_iterations", &LoopConfig::max_iterations),
      encoding::field("on_max", &LoopConfig::on_max).defaulted());
};

template struct encoding::RecordCodec<LoopConfig>;

}  // namespace agent_proto
