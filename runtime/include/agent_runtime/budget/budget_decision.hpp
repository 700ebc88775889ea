#pragma once

// What the budget tracker answers about one model call: within budget, or which limit the call
// meets. The model-call path turns each answer into its metric, event and error
// (budget_outcome.hpp).

#include <cstdint>

namespace agent_runtime::budget {

enum class BudgetDecision : std::uint8_t {
  Ok,
  // The first charge of the process that finds the cumulative cost at or above the soft limit.
  SoftLimit,
  // The cumulative cost is at or above the hard limit.
  HardLimit,
  // The call's token estimate exceeds the per-call limit (raised before the call, never by a
  // charge).
  PerCallLimit,
  // The worker's cost is at or above its cap.
  WorkerLimit,
  // The run's cost is at or above its cap.
  DagLimit,
  // The charge could not be recorded, so the call is refused.
  ChargeFailed,
};

}  // namespace agent_runtime::budget
