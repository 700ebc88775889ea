/*
 * Registers UsageStats' input, output, cache-read and cache-write token counts and cost_usd with
 * the record codec under same-named keys, and instantiates it with default access.
 */
#include "agent_proto/types/usage_stats.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<UsageStats> {
  static constexpr auto value = encoding::record("UsageStats",
      encoding::field("tokens_in", &UsageStats::tokens_in),
      encoding::field("tokens_out", &UsageStats::tokens_out),
      encoding::field("cache_read_tokens", &UsageStats::cache_read_tokens),
      encoding::field("cache_write_tokens", &UsageStats::cache_write_tokens),
      encoding::field("cost_usd", &UsageStats::cost_usd));
};

template struct encoding::RecordCodec<UsageStats>;

}  // namespace agent_proto
