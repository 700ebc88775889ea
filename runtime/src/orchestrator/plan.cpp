/*
 * Extracts the orchestrator's plan from a model response and summarises it. parse_plan_tool_call
 * finds the submit-DAG tool call and checks its input against submit_dag_parameters. On success it
 * returns that input. dag_summary keeps the plan's workers and target members.
 */
#include "agent_runtime/orchestrator/plan.hpp"

#include <utility>
#include <variant>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/schema/schema_checks.hpp"
#include "agent_runtime/orchestrator/plan_error.hpp"
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"

namespace agent_runtime::orchestrator {

using agent_proto::Json;

std::expected<Json, agent_proto::FrameworkError> parse_plan_tool_call(
    const std::vector<agent_proto::ContentBlock>& content, std::string_view orchestrator) {
  const agent_proto::ContentBlock::ToolUse* call = nullptr;
  // The first matching tool call wins, and any later ones are ignored.
  for (const auto& block : content) {
    const auto* tool_use = std::get_if<agent_proto::ContentBlock::ToolUse>(&block);
    if (tool_use != nullptr && tool_use->name == kSubmitDagToolName) {
      call = tool_use;
      break;
    }
  }
  if (call == nullptr) return std::unexpected(plan_error(orchestrator, kNoPlanCallReason));

  auto violations = agent_proto::schema::validate_value(call->input, submit_dag_parameters());
  // A failure of the validator itself passes through as its own error. A non-empty violation list
  // becomes a plan error listing every violation.
  if (!violations) return std::unexpected(std::move(violations).error());
  if (!violations->empty()) {
    Json errors = Json::array();
    for (const auto& violation : *violations) errors.push_back(agent_proto::encoding::to_json(violation));
    return std::unexpected(plan_error(orchestrator, kPlanInvalidReason, Json{{"errors", std::move(errors)}}));
  }
  return call->input;
}

Json dag_summary(const Json& plan) {
  Json summary = Json::object();
  // A plan that is not an object gives an empty summary rather than an error.
  if (!plan.is_object()) return summary;
  for (const char* member : {"workers", "target"}) {
    if (auto found = plan.find(member); found != plan.end()) summary[member] = *found;
  }
  return summary;
}

}  // namespace agent_runtime::orchestrator
