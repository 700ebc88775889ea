#pragma once

// `admin llm`: the named language-model endpoints of an organisation, directly on the database.
// A provider key is read from its option or one line of standard input before the database is
// opened, sealed under the master key into each endpoint that receives it, and never stored,
// printed or logged in the clear; every copy of it is wiped when the command ends.

#include <expected>

#include "agent_async/task.hpp"
#include "agent_cli/admin_command.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/main_body.hpp"
#include "agent_crypto/kek.hpp"

namespace agent_cli::admin {

// Runs one `admin llm` command with the master key `kek` and the multi-tenant switch
// `multi_tenant`, and prints its result on `context.standard_output`. Every command applies the
// organisation rule first; then its own inputs are read (the key of `add`, `add-bulk` and
// `rotate`, from `--key`/`--new-key` or one line of standard input; `--default-params`;
// `--models`) and `--format` is checked, all before the database is opened; then the
// organisation is resolved and the operation runs.
// - add: seals the key, stores the endpoint and prints it (metadata block or JSON).
// - add-bulk: for each `name=model` in turn, seals the key afresh and stores the endpoint; the
//   ones stored before a failure stay. Prints the stored endpoints as a list.
// - list, show: the organisation's endpoints (only those carrying `--tag`), or the named one.
// - remove: "LLM endpoint '{name}' removed."; rename: "Renamed '{from}' → '{to}'.".
// - rotate: seals the new key into every endpoint matching `--tag` and `--provider` and lists
//   them, or prints "No endpoints matched the filter, nothing rotated.".
// Errors (no causes): those of the organisation rule, resolve_plaintext_key,
// parse_default_params, parse_bulk_models, `OutputFormat::parse`, open_and_migrate and
// resolve_org; "seal: " and the sealing error's text; "create_llm_endpoint: ",
// "list_llm_endpoints: ", "get_llm_endpoint: ", "remove_llm_endpoint: ", "rename_llm_endpoint: ",
// "rotate: " and the storage error's text; a failed print. Nothing is printed on failure.
// Standard input is read on `context.blocking`. The key option's text is taken out of `command`
// where it lies and wiped there, so no copy of it is made on the way; `command` and `context`
// are borrowed until the task completes.
[[nodiscard]] agent_async::Task<std::expected<void, CommandError>> run_admin_llm(quelmo::AdminLlmCommand& command,
                                                                                agent_crypto::kek::Kek kek,
                                                                                bool multi_tenant,
                                                                                quelmo::ProgramContext& context);

}  // namespace agent_cli::admin
