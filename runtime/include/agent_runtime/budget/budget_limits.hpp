#pragma once

// The configured limits of a budget tracker, fixed when it is built: the values of the [budget]
// section that the tracker tests charges against and that budget events and errors quote.

#include <cstdint>

namespace agent_runtime::budget {

struct BudgetLimits {
  // Largest token estimate of one call; 0 means no per-call limit.
  std::uint64_t per_call_max_tokens = 0;
  // Cumulative cost in US dollars at which the one soft warning is given.
  double soft_limit_usd = 0.0;
  // Cumulative cost in US dollars at which calls are refused.
  double hard_limit_usd = 0.0;

  friend bool operator==(const BudgetLimits&, const BudgetLimits&) = default;
};

}  // namespace agent_runtime::budget
