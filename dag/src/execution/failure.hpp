#pragma once

// Failure recording and skip propagation: what a failed or skipped node means for the rest of
// the run. `record_failure` records a node's failure (errors, companion entries, state, event,
// journal row) and settles its dependents; `record_failure_bare` skips a node with a reason of
// its own and settles its dependents; `skip_downstream` settles the dependents of a node that
// produced no result, each by its skip policy, leaving recovery handlers pending. All run on the
// run's strand and report nothing back.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// Records `error` as `node`'s failure: the errors entry, "#error" (its JSON form), "#status"
// "failed", "#attempts" when `attempts` is given, "#partial" when the error has a partial
// output; the node failed; "node_failed"; a failed journal row (attempt `attempts`, else 1);
// then `skip_downstream`.
agent_async::Task<void> record_failure(Run& run, NodeId node, agent_proto::FrameworkError error,
                                       std::optional<std::uint32_t> attempts);

// The first steps of `record_failure` alone, without settling the dependents.
agent_async::Task<void> record_failure_only(Run& run, NodeId node, agent_proto::FrameworkError error,
                                            std::optional<std::uint32_t> attempts);

// Skips `node` with `reason`: the node skipped, "node_skipped", a skipped journal row, then
// `skip_downstream`. Writes no node result.
agent_async::Task<void> record_failure_bare(Run& run, NodeId node, std::string reason);

// Settles the dependents of `upstream`, one successor edge at a time in the graph's order, each
// with its whole subtree before the next: a recovery handler for `upstream` stays pending;
// otherwise by the dependent's skip policy, only while it is pending: `skip_downstream` skips it
// ("upstream node '{}' {failed|was skipped|was cancelled|did not produce a result}") and settles
// its own dependents in turn; `skip_optional` keeps it pending when a predecessor completed, else
// skips it likewise; `use_default` completes it with a null result ("node_completed") without
// visiting its dependents. No journal rows. Walks with an explicit stack, so deep graphs need no
// deep call stack.
agent_async::Task<void> skip_downstream(Run& run, NodeId upstream);

}  // namespace agent_dag::execution
