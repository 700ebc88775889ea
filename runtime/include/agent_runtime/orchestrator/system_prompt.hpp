#pragma once

// The system prompt of a planning call: the fixed preamble that tells the model its job, the
// orchestrator's own prompt (inline, the default, or the contents of a file the operator named)
// and the snapshot of the registered workers and teams, joined in one text. Reading a prompt
// file is the only blocking step; it runs on the blocking pool.

#include <expected>
#include <string>
#include <string_view>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/orchestrator/orchestrator_settings.hpp"

namespace agent_runtime::orchestrator {

// The preamble the planner passes to `assemble_system_prompt`.
inline constexpr std::string_view kOrchestratorPreamble =
    "You are an orchestrator running inside the Quelmo runtime. Your job is to choose which registered workers (or "
    "a registered team target) should run for the user's input, then call the `submit_dag` tool exactly once with "
    "the chosen submission. Do not write a free-text response. Pick `workers` (a non-empty array of registered "
    "worker names) OR `target` (a single registered worker or team name), never both. Set `input` to the value to "
    "feed the DAG. The available workers and teams (with their input/output schemas and descriptions) are listed in "
    "the section below.";

// The `io_error` of a prompt file that an extension's declaration named: such a file is never
// opened.
inline constexpr std::string_view kDeclaredPromptFileRefused =
    "prompt files are read only from the runtime configuration";

// The orchestrator's prompt text from `source`: a copy of an `Inline` text; the whole contents
// of a `Path` file named by the configuration, as read (no trimming), read in one blocking read
// on `pool`. Error (`plan_error` with `orchestrator` and kPromptUnreadableReason, details
// {"io_error", "path"}): a file that cannot be opened or read (io_error the system's text of the
// failure), that is not a regular file ("not a regular file"), or that is not valid UTF-8
// ("stream did not contain valid UTF-8"); and, without touching the file, a `Path` that the
// declaration named (io_error kDeclaredPromptFileRefused). The caller awaits at once and keeps
// `pool` alive meanwhile; resumes on the caller's executor.
[[nodiscard]] agent_async::Task<std::expected<std::string, agent_proto::FrameworkError>> read_system_prompt(
    SystemPromptSource source, std::string orchestrator, agent_async::BlockingPool& pool);

// `preamble`, "\n\n", `prompt`, "\n\nAvailable capabilities:\n", then `snapshot` as indented
// JSON (two spaces a level, one member or element a line, ": " after each key, [] and {} for
// empty containers, keys in ascending byte order). Nothing is trimmed or added. Pure.
[[nodiscard]] std::string assemble_system_prompt(std::string_view preamble, std::string_view prompt,
                                                 const agent_proto::Json& snapshot);

}  // namespace agent_runtime::orchestrator
