#pragma once

// The one tool a planning model is offered, "submit_dag": its description and the JSON schema
// of its input, which has the shape of a run request ("workers" or "target", "input",
// "options"). The schema does not say that "workers" and "target" exclude each other; the run
// submission judges that, the options and the planned graph.

#include <string_view>

#include "agent_proto/json/json.hpp"
#include "agent_providers/completion_options.hpp"

namespace agent_runtime::orchestrator {

inline constexpr std::string_view kSubmitDagToolName = "submit_dag";

inline constexpr std::string_view kSubmitDagDescription =
    "Submit the planned DAG for execution. Set EITHER `workers` (an array of registered worker names) OR `target` "
    "(a single registered worker or team name), never both. Set `input` to the payload the DAG should consume. "
    "Optionally set `options` to carry per-run overrides. Call this tool exactly once.";

// The input schema: {"type": "object", "properties": {"input", "options", "target", "workers"}}
// with "workers" a non-empty array of texts, "target" a non-empty text, "input" unconstrained
// (a description only) and "options" an object whose "binding_overrides", "node_overrides" and
// "skip_policies" are objects, "loop_configs" an array of objects, "dag_timeout_ms" an integer
// of at least 0 and "max_parallel" an integer of at least 1. No "required" list, no
// "additionalProperties". The numbers are JSON integers. Built anew on each call; pure.
[[nodiscard]] agent_proto::Json submit_dag_parameters();

// The tool "submit_dag" with kSubmitDagDescription and `submit_dag_parameters()`. Built anew on
// each call; pure.
[[nodiscard]] agent_providers::ToolSpec submit_dag_tool_spec();

}  // namespace agent_runtime::orchestrator
