/*
 * Converts usage counters between the unsigned UsageStats form and the signed BudgetUsage form
 * that storage holds, keeping every counter within kMaxStoredCounter. to_stored refuses any
 * counter above that bound, and from_stored reads a negative stored counter as zero.
 * add_within_range adds two totals only if each summed counter stays in range; cost is added with
 * no bound.
 */
#include "agent_runtime/budget_store/stored_counters.hpp"

namespace agent_runtime::budget_store {

namespace {

// a + b, or nothing beyond the counter range; both operands may be anything a UsageStats holds.
std::optional<std::uint64_t> add_counter(std::uint64_t a, std::uint64_t b) {
  // Comparing b with kMaxStoredCounter - a avoids computing a + b, which could wrap. For example,
  // with a exactly at the bound, any b above zero is refused.
  if (a > kMaxStoredCounter || b > kMaxStoredCounter - a) return std::nullopt;
  return a + b;
}

std::uint64_t read_counter(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

}  // namespace

std::optional<agent_storage::budgets::BudgetUsage> to_stored(const agent_proto::UsageStats& usage) {
  for (const std::uint64_t counter :
       {usage.tokens_in, usage.tokens_out, usage.cache_read_tokens, usage.cache_write_tokens}) {
    // One counter out of range refuses the whole conversion; cost is never checked.
    if (counter > kMaxStoredCounter) return std::nullopt;
  }
  return agent_storage::budgets::BudgetUsage{
      static_cast<std::int64_t>(usage.tokens_in), static_cast<std::int64_t>(usage.tokens_out),
      static_cast<std::int64_t>(usage.cache_read_tokens), static_cast<std::int64_t>(usage.cache_write_tokens),
      usage.cost_usd};
}

agent_proto::UsageStats from_stored(const agent_storage::budgets::BudgetUsage& stored) {
  return agent_proto::UsageStats{read_counter(stored.tokens_in), read_counter(stored.tokens_out),
                                 read_counter(stored.cache_read_tokens), read_counter(stored.cache_write_tokens),
                                 stored.cost_usd};
}

std::optional<agent_proto::UsageStats> add_within_range(const agent_proto::UsageStats& total,
                                                        const agent_proto::UsageStats& usage) {
  const auto tokens_in = add_counter(total.tokens_in, usage.tokens_in);
  const auto tokens_out = add_counter(total.tokens_out, usage.tokens_out);
  const auto cache_read = add_counter(total.cache_read_tokens, usage.cache_read_tokens);
  const auto cache_write = add_counter(total.cache_write_tokens, usage.cache_write_tokens);
  // If any one counter would pass the bound, the whole sum is refused, so a caller never stores
  // part of it.
  if (!tokens_in || !tokens_out || !cache_read || !cache_write) return std::nullopt;
  return agent_proto::UsageStats{*tokens_in, *tokens_out, *cache_read, *cache_write, total.cost_usd + usage.cost_usd};
}

}  // namespace agent_runtime::budget_store
