/*
 * Names Condition's one member, expression, for the record encoding and instantiates its
 * RecordCodec here.
 */
#include "agent_proto/types/condition.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<Condition> {
  static constexpr auto value = encoding::record("Condition", encoding::field("expression", &Condition::expression));
};

template struct encoding::RecordCodec<Condition>;

}  // namespace agent_proto
