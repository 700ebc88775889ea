#pragma once

// The progress lines of `quelmo run`: one short line per run event, written to standard error
// while a streamed run goes on, and the line that names the run before its first event. Each
// line starts with a symbol for what happened (▶ started, ✓ completed, ✗ failed, ↷ skipped,
// ⊘ cancelled, ▸ run started, ◆ planning); a node's fan-out instance follows its name after
// "#", an error shows as its CamelCase code in brackets and its message. Results carried by
// events are not shown. Every control character of a line, a line feed inside an error message
// included, is escaped (control_escape.hpp), so a line stays one and carries no terminal control.
// Lines are returned without their line end; nothing is written here.

#include <string>
#include <string_view>

#include "agent_dag/execution/dag_event.hpp"

namespace agent_cli {

// "▶ dag_id={dag_id}": the run id the runtime reported (empty when it reported none).
[[nodiscard]] std::string dag_id_line(std::string_view dag_id);

// The line of `event`. Pure; cannot fail.
[[nodiscard]] std::string progress_line(const agent_dag::execution::DagEvent& event);

}  // namespace agent_cli
