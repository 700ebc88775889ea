#pragma once

// Race resolution: for each race() field of a node about to start, the candidate whose ordinary
// success was applied first wins, and the field receives {"name": winner, "output": its result or
// null}. Candidates completed in any other way (seeded nodes excepted, which count in
// topological order before every dispatched one) never win. Reads the run; changes nothing.

#include <expected>
#include <map>
#include <string>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// Field name to race winner record, for every race() field of `node` (empty without any).
// Error: WORKER_EXECUTION_ERROR "race() on node '{node}' field '{field}' had no successful
// candidate (every candidate failed, was skipped, or was cancelled)" for the first field, in the
// bindings' order, that no completed candidate can win; not retryable.
[[nodiscard]] std::expected<std::map<std::string, agent_proto::Json>, agent_proto::FrameworkError>
resolve_race_winners(const Run& run, NodeId node);

}  // namespace agent_dag::execution
