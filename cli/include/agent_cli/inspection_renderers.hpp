#pragma once

// The text layouts of the inspection commands (`status`, `list`, `budget`) and the output of
// `dag-viz`, as pure functions over the runtime's replies. A layout never fails: what a reply
// lacks, or holds with another JSON type, is left out or shown with a default (reply_fields.hpp).
// Every line of a layout ends with "\n". The texts of a reply are shown with their control
// characters escaped (control_escape.hpp), so a name holding ESC or a line feed neither drives the
// terminal nor forges a line; the JSON forms are left to the JSON writer's escapes. Connecting and
// asking belong to inspection_commands.hpp.

#include <expected>
#include <string>
#include <string_view>

#include "agent_cli/command_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_cli {

// render_status_text()
//
// The "runtime.status" reply as "Runtime Status", a rule of 14 "=", the lines of the version,
// protocol, uptime, active runs, cumulative cost and budget limits whose members are present
// (costs and limits with four decimals), an empty line, "Extensions ({n}):" and one line per
// extension: "  - {id} v{version} [{health}], tools={n} workers={n}".
[[nodiscard]] std::string render_status_text(const agent_proto::Json& reply);

// The replies `list` gathers, by request.
struct ListReplies {
  const agent_proto::Json* registry = nullptr;   // "registry.query"
  const agent_proto::Json* skills = nullptr;     // "skill.list"
  const agent_proto::Json* models = nullptr;     // "provider.list_models"
  const agent_proto::Json* providers = nullptr;  // "provider.list_providers"
};

// Which lists `what` asks for: "all", "tools", "workers", "teams", "skills", "models",
// "providers", compared byte for byte; any other word asks for none.
struct ListSelection {
  bool tools = false;
  bool workers = false;
  bool teams = false;
  bool skills = false;
  bool models = false;
  bool providers = false;

  [[nodiscard]] static ListSelection of(std::string_view what);
  [[nodiscard]] bool needs_registry() const { return tools || workers || teams; }
};

// The object of the selected lists: each selected member copied whole from its reply (an
// empty array when the reply lacks it or was not received). The `list` command's JSON form.
[[nodiscard]] agent_proto::Json collect_lists(const ListSelection& selection, const ListReplies& replies);

// The text layout of collect_lists()' object: one section per member that is an array, in the
// order tools, workers, teams, skills, models, providers, each a header with the element count
// and a line per element (texts only for tools, workers, teams and providers; name and
// description for skills; id, provider, context window and the two costs for models).
[[nodiscard]] std::string render_list_text(const agent_proto::Json& lists);

// render_budget_text()
//
// The "budget.query" reply as "Budget", a rule of 6 "=", the cumulative counters when
// "cumulative" is present, the two limits when they are numbers, and the per-worker and per-run
// costs in ascending byte order of their names, every cost with four decimals.
[[nodiscard]] std::string render_budget_text(const agent_proto::Json& reply);

// dag_viz_output()
//
// What `dag-viz` prints of a "registry.team_visualize" reply: with the format text "json" the
// member "content" (any JSON value) pretty-printed, otherwise "content" itself, which must be a
// string, with its control characters other than the line feed escaped; then "\n" unless the
// text already ends with one. Errors: "registry.team_visualize response missing 'content'
// field"; "registry.team_visualize expected string content for format '{format}' but got a
// non-string value".
[[nodiscard]] std::expected<std::string, CommandError> dag_viz_output(const agent_proto::Json& reply,
                                                                      std::string_view format);

}  // namespace agent_cli
