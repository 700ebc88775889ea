#pragma once

// The one unit of token and cost accounting for language-model use: how many tokens went in
// and out, how many were read from and written to the provider's cache, and what it cost in US
// dollars. The same record describes one model call, one node, one fan-out instance, a whole run
// and one chat message. It states no relation between its fields: adding up and comparing
// against budgets belong to the accounting code.

#include <cstdint>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct UsageStats {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  double cost_usd = 0.0;

  friend bool operator==(const UsageStats&, const UsageStats&) = default;
};

// Every field is required when read and always written; a cost that is not finite is written
// as null. Also read from the array of the five values in declaration order.
template <>
struct encoding::Codec<UsageStats> : encoding::RecordCodec<UsageStats> {};
extern template struct encoding::RecordCodec<UsageStats>;

}  // namespace agent_proto
