#pragma once

// What a resumed run starts from: rebuilt from the node-event rows that the run's journal wrote,
// in the order the storage lists them (creation time ascending, which is append order), so that
// a later row of a node overrides an earlier one. The seed's results and attempt counts are
// handed to the executor of the resumed run; its in-flight list names the nodes that were
// handed to a worker and never settled, for callers that must not repeat a worker's side
// effects blindly. Nothing here reads storage or fails: a row that cannot be used for a result
// leaves the node to run again.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_storage/dag_runs.hpp"

namespace agent_runtime::durability {

struct ResumeSeed {
  // Outputs of the nodes whose last settling row ("completed", "failed", "skipped",
  // "cancelled", "snapshot_too_large") is a completion whose output blob reads as JSON.
  std::map<std::string, agent_proto::Json> node_results;
  // The attempt of each node's last row, whatever its kind (not the largest attempt seen).
  std::map<std::string, std::uint32_t> attempt_counts;
  // Nodes whose last dispatch comes after their last settling row (or that never settled),
  // among the given worker names, in the order of those dispatches. A "snapshot_too_large" row
  // that stands for a dispatch (its input was over the limit) counts as a dispatch here.
  std::vector<std::string> in_flight;

  friend bool operator==(const ResumeSeed&, const ResumeSeed&) = default;
};

// The seed of a run from its node-event rows `records`, in the order `list_dag_node_events`
// returns them, going through them once:
// 1. every row sets its node's attempt count to the row's attempt;
// 2. "completed" with an output blob that parses as JSON sets the node's result (an absent or
//    unparsable blob leaves the result as it was; the unparsable one is logged at warning level,
//    "dag node-event output blob is not valid JSON; the node runs again" with the fields run_id,
//    node, event_id and error);
// 3. "failed", "skipped", "cancelled" and "snapshot_too_large" remove the node's result;
// 4. "dispatched" changes no result.
// The journal names a node's worker by the node's name: a node is in flight only when its name
// is one of `worker_names` (an empty list gives an empty in-flight list). Pure apart from the
// log line; cannot fail.
[[nodiscard]] ResumeSeed build_resume_seed(const std::vector<agent_storage::dag_runs::DagNodeEventRecord>& records,
                                           std::span<const std::string> worker_names = {});

}  // namespace agent_runtime::durability
