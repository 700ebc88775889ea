/*
 * Describes BudgetLimit to the record encoding as its two members under their wire names, both
 * marked null_if_absent, and instantiates its RecordCodec in this file.
 */
#include "agent_proto/types/budget_limit.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<BudgetLimit> {
  static constexpr auto value = encoding::record("BudgetLimit",
      encoding::field("max_cost_usd", &BudgetLimit::max_cost_usd).null_if_absent(),
      encoding::field("max_tokens", &BudgetLimit::max_tokens).null_if_absent());
};

template struct encoding::RecordCodec<BudgetLimit>;

}  // namespace agent_proto
