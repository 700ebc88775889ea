/*
 * Supplies the default retry policy: one attempt, a 1000 ms backoff and a backoff multiplier of
 * 2.0.
 */
#include "agent_dag/graph/dag_node_info.hpp"

namespace agent_dag::graph {

agent_proto::RetryPolicy default_retry_policy() {
  agent_proto::RetryPolicy policy;
  policy.max_attempts = 1;
  policy.backoff_ms = 1000;
  policy.backoff_multiplier = 2.0;
  return policy;
}

}  // namespace agent_dag::graph
