#pragma once

// `admin keys`: issuing, listing, revoking and rotating the API keys that clients and extensions
// present to the runtime, directly on the database. A key is generated here, stored only as its
// lookup prefix and argon2id hash, and shown in the clear exactly once, when it is issued or
// rotated; every copy of it is wiped once printed.

#include <expected>

#include "agent_async/task.hpp"
#include "agent_cli/admin_command.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/main_body.hpp"

namespace agent_cli::admin {

// Runs one `admin keys` command on the database its record names, with the multi-tenant switch
// `multi_tenant`, and prints its result on `context.standard_output`.
// - create: the organisation rule, the scope (`Scope::parse`; else "unknown scope '{}' (expected
//   read | run | ...)") and `--format` are checked before the database is opened; then the
//   organisation is resolved, a key generated and hashed (on `context.blocking`) and stored, and
//   the key printed in its text block or JSON.
// - list: the organisation rule and `--format`, then the organisation's keys, newest first.
// - revoke: "API key {id} revoked.".
// - rotate: `--format`, then a new key stored under the id and printed as `create` prints one.
// Errors (no causes): those of the organisation rule, `OutputFormat::parse`, open_and_migrate
// and resolve_org; "hash: " and the key error's text; "create_api_key: ", "list_api_keys: ",
// "revoke: ", "rotate: " and the storage error's text; a failed print, which for an issued key
// names the stored key's id. Nothing is printed on failure. `context` must outlive the task.
[[nodiscard]] agent_async::Task<std::expected<void, CommandError>> run_admin_keys(quelmo::AdminKeysCommand command,
                                                                                 bool multi_tenant,
                                                                                 quelmo::ProgramContext& context);

}  // namespace agent_cli::admin
