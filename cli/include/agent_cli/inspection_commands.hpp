#pragma once

// The read-only client commands `status`, `list`, `budget` and `dag-viz`. Each checks its
// options, opens one client connection to the runtime at `socket` (a socket path, or a "ws://"
// URL) without an API key, sends its requests one after another, builds its output and drops
// the connection. The result is the text to print as it is; a failure is the command's error:
// the `--format` error (before any connection), or a connection, registration or reply error
// shown in its "[Code] message" form. Nothing is printed here.

#include <expected>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/output_format.hpp"

namespace agent_cli {

using CommandText = std::expected<std::string, CommandError>;

// `status`: "runtime.status"; the reply as indented JSON, or render_status_text().
[[nodiscard]] agent_async::Task<CommandText> cmd_status(std::string socket, std::string format);

// What `list` gathered: the text to print and, for each request the runtime does not serve, a
// line that names the lists left out of the text. A runtime that predates a request still lists
// what it does serve.
struct ListOutput {
  std::string text;
  // One line per unserved request, in the order asked, without a line end: "Warning: the runtime
  // does not serve \"{method}\"; {lists} are not listed", with the lists of that request that
  // WHAT selected ("skills"; "tools, workers and teams").
  std::vector<std::string> unserved;
  // True when requests were made and the runtime served none of them: the text then holds no
  // list at all ("" or "{}") and the command has nothing to show but `unserved`.
  bool nothing_served = false;
};

// `list WHAT`: "registry.query", "skill.list", "provider.list_models" and
// "provider.list_providers" as WHAT needs them; collect_lists() as indented JSON, or
// render_list_text(). An unknown WHAT asks nothing after connecting and gives "{}" or "".
// A request answered with PROTO_UNKNOWN_TYPE (a method the runtime does not serve) leaves its
// lists out of the object and adds its line to `unserved`; the other requests go on. Any other
// error reply ends the command and discards the replies received before it.
[[nodiscard]] agent_async::Task<std::expected<ListOutput, CommandError>> cmd_list(std::string socket, std::string what,
                                                                                 std::string format);

// `budget`: "budget.query"; the reply as indented JSON, or render_budget_text().
[[nodiscard]] agent_async::Task<CommandText> cmd_budget(std::string socket, std::string format);

// `dag-viz TEAM`: "registry.team_visualize" with "team" and "format" (`format` passed on
// unchecked); dag_viz_output() of the reply.
[[nodiscard]] agent_async::Task<CommandText> cmd_dag_viz(std::string socket, std::string team, std::string format);

}  // namespace agent_cli
