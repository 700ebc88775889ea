#pragma once

// The plan a model submitted: found in its answer as the input of the first "submit_dag" call,
// checked against the tool's schema, and summarised for the run's event stream. The run
// submission reads the plan with the same readers as a run request; nothing here judges the
// workers, the target or the options beyond the schema.

#include <expected>
#include <string_view>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/content_block.hpp"

namespace agent_runtime::orchestrator {

// The input of the first tool-use block named exactly "submit_dag" (byte for byte) in `content`,
// unchanged, once it passes `submit_dag_parameters()`; every other block and every later call is
// ignored. Errors, from `plan_error` with `orchestrator`: kNoPlanCallReason when there is no such
// call; kPlanInvalidReason with details {"errors": [each violation's JSON form, in the
// validator's order]} when the input breaks the schema. Should the schema not compile, the
// validator's error is returned unchanged. Pure.
[[nodiscard]] std::expected<agent_proto::Json, agent_proto::FrameworkError> parse_plan_tool_call(
    const std::vector<agent_proto::ContentBlock>& content, std::string_view orchestrator);

// A new object with a copy of the plan's "workers" and of its "target", each only when the plan
// has that member (a null member is copied as null); {} for a plan that is not an object. Pure.
[[nodiscard]] agent_proto::Json dag_summary(const agent_proto::Json& plan);

}  // namespace agent_runtime::orchestrator
