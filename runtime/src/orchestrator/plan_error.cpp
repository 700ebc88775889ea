/*
 * Builds an OrchestratorPlanError with a message naming the orchestrator and the reason. The
 * details carry those two values plus any members of an extra object.
 */
#include "agent_runtime/orchestrator/plan_error.hpp"

#include <string>
#include <utility>

namespace agent_runtime::orchestrator {

agent_proto::FrameworkError plan_error(std::string_view orchestrator, std::string_view reason,
                                       std::optional<agent_proto::Json> extra) {
  agent_proto::Json details{{"orchestrator", std::string(orchestrator)}, {"reason", std::string(reason)}};
  // Extra members are copied after the base keys, so an extra "reason" or "orchestrator" replaces
  // them. An extra value that is not an object is ignored.
  if (extra && extra->is_object()) {
    for (auto& [key, value] : extra->items()) details[key] = std::move(value);
  }
  agent_proto::FrameworkError error(
      agent_proto::FrameworkErrorCode::OrchestratorPlanError,
      "Orchestrator '" + std::string(orchestrator) + "' plan failed: " + std::string(reason));
  error.details = std::move(details);
  return error;
}

}  // namespace agent_runtime::orchestrator
