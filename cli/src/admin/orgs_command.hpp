#pragma once

// `admin orgs`: creating, listing, renaming and removing organisations, directly on the
// database. The commands work in either tenant mode and read no organisation option.

#include <expected>

#include "agent_async/task.hpp"
#include "agent_cli/admin_command.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/main_body.hpp"

namespace agent_cli::admin {

// Runs one `admin orgs` command on the database its record names and prints its result on
// `context.standard_output`; `--format` of `create` and `list` is checked before the database is
// opened.
// - create: the new organisation (text block or JSON); list: every organisation, oldest first.
// - rename: "Renamed org '{id}' → '{new name}'."; remove (the organisation with its keys and
//   endpoints): "Org {id} removed (api_keys + llm_endpoints cascaded).".
// Errors (no causes): `OutputFormat::parse`, open_and_migrate; "create_org: ", "list_orgs: ",
// "rename_org: ", "remove_org: " and the storage error's text; a failed print. Nothing is
// printed on failure. `context` must outlive the task.
[[nodiscard]] agent_async::Task<std::expected<void, CommandError>> run_admin_orgs(quelmo::AdminOrgsCommand command,
                                                                                 quelmo::ProgramContext& context);

}  // namespace agent_cli::admin
