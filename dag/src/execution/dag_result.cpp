/*
 * Builds a run's public result map and registers the field table that encodes DagResult as a
 * record.
 */
#include "agent_dag/execution/dag_result.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_dag::execution {

ResultMap public_results(const transform::NodeResults& results) {
  ResultMap out;
  results.for_each([&out](const std::string& key, const transform::SharedJson& value) {
    // Keys containing '#' are companion entries such as "{node}#attempts" and are left out. A null
    // shared value becomes a JSON null.
    if (key.find('#') == std::string::npos) {
      // The end hint costs nothing extra when `for_each` yields keys in ascending order.
      out.emplace_hint(out.end(), key, value ? *value : agent_proto::Json());
    }
  });
  return out;
}

}  // namespace agent_dag::execution

namespace agent_proto::encoding {

using agent_dag::execution::DagResult;

template <>
struct Fields<DagResult> {
  // The encoding of DagResult, including `node_attempt_counts`, which `attempt_counts` builds at
  // settling.
  static constexpr auto value = record("DagResult",
      field("status", &DagResult::status),
      field("node_results", &DagResult::node_results),
      field("node_errors", &DagResult::node_errors),
      field("skipped_nodes", &DagResult::skipped_nodes).defaulted(),
      field("cancelled_nodes", &DagResult::cancelled_nodes).defaulted(),
      field("total_cost", &DagResult::total_cost),
      field("was_resumed", &DagResult::was_resumed).defaulted(),
      field("node_attempt_counts", &DagResult::node_attempt_counts).defaulted());
};

template struct RecordCodec<DagResult>;

}  // namespace agent_proto::encoding
