#pragma once

// The final record of one workflow run: its status, the outputs and errors of its nodes, the
// nodes that ended skipped or cancelled, its usage and cost, whether it continued an earlier
// attempt, and how many attempts each node made. The run returns it after its last event; the
// submission glue sends it as a response or as the final data of a streamed run. Also here:
// `public_results`, the filter that decides which node-results entries leave the executor.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/transform/node_results.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/run_status.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace agent_dag::execution {

struct DagResult {
  // "completed", "failed" or "cancelled"; never "running".
  agent_proto::DagStatus status = agent_proto::DagStatus::completed;
  // Node name to output (`public_results` of the run's node results).
  ResultMap node_results;
  // Failed node to its error.
  std::map<std::string, agent_proto::FrameworkError> node_errors;
  // Nodes that ended skipped, and nodes that ended cancelled, each in ascending byte order.
  std::vector<std::string> skipped_nodes;
  std::vector<std::string> cancelled_nodes;
  // The run's usage as its cost source reports it; zero without a cost source.
  agent_proto::UsageStats total_cost;
  // True when the run continued from results of an earlier attempt.
  bool was_resumed = false;
  // Node name to the number of attempts made for it.
  std::map<std::string, std::uint32_t> node_attempt_counts;

  friend bool operator==(const DagResult&, const DagResult&) = default;
};

// The entries of `results` whose key holds no "#": the nodes' own outputs, without their
// companion entries. Copies the values; `results` is not changed. Cannot fail.
[[nodiscard]] ResultMap public_results(const transform::NodeResults& results);

}  // namespace agent_dag::execution

namespace agent_proto::encoding {

// Written with all eight members (ascending byte order as a JSON value). Read from an object
// ("status", "node_results", "node_errors" and "total_cost" required; absent "skipped_nodes" and
// "cancelled_nodes" read as empty, "was_resumed" as false, "node_attempt_counts" as empty) or
// from an array of up to eight fields in declaration order, the last two of which may be left
// off. Errors: "invalid type: {found}, expected struct DagResult", "missing field `{}`",
// "invalid length {position}, expected struct DagResult with 8 elements" and the errors of the
// fields' own readers.
template <>
struct Codec<agent_dag::execution::DagResult> : RecordCodec<agent_dag::execution::DagResult> {};
extern template struct RecordCodec<agent_dag::execution::DagResult>;

}  // namespace agent_proto::encoding
