#pragma once

// The one range rule of budget token counters, kept alike by the in-memory and the database
// store: a counter holds 0 to 9223372036854775807, the largest value the database's signed
// 64-bit columns hold. A charge that would carry any counter of any of its totals beyond that
// is refused whole and changes nothing; it is never saturated, so a total never silently stops
// counting. Coming out of the database, a negative counter reads as 0. Costs in US dollars pass
// both ways unchanged. Everything here is pure.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "agent_proto/types/usage_stats.hpp"
#include "agent_storage/budgets.hpp"

namespace agent_runtime::budget_store {

// The largest value a token counter may hold.
inline constexpr std::uint64_t kMaxStoredCounter = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Why a charge is refused for its counters: the `error` field of the refusal's log line.
inline constexpr std::string_view kCounterOutOfRange = "a token counter would exceed 9223372036854775807";

// `usage` as the storage takes it, or nothing when one of its counters exceeds
// `kMaxStoredCounter`.
[[nodiscard]] std::optional<agent_storage::budgets::BudgetUsage> to_stored(const agent_proto::UsageStats& usage);

// `stored` as totals: each negative counter becomes 0.
[[nodiscard]] agent_proto::UsageStats from_stored(const agent_storage::budgets::BudgetUsage& stored);

// `total` with `usage` added field by field, or nothing when a resulting counter would exceed
// `kMaxStoredCounter`. Costs are added as they are.
[[nodiscard]] std::optional<agent_proto::UsageStats> add_within_range(const agent_proto::UsageStats& total,
                                                                      const agent_proto::UsageStats& usage);

}  // namespace agent_runtime::budget_store
