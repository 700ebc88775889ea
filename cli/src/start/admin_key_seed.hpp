#pragma once

// The start-up step that seeds the operator's administrator API key from "QUELMO_ADMIN_API_KEY"
// into the database the runtime opened: it reads and trims the variable, runs the bootstrap,
// logs what the bootstrap found and turns its failure into the start command's error. It runs
// only when the runtime has a database; the key never appears in a log line or an error.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/environment.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/auth/bootstrap_admin_api_key.hpp"
#include "agent_storage/storage.hpp"

namespace quelmo::start {

// "Admin api_key bootstrap failed: code={CamelCase code}, message={message}, details={details}",
// the details written "None" when absent and "Some({compact JSON})" otherwise.
[[nodiscard]] agent_cli::CommandError admin_key_bootstrap_failed(const agent_proto::FrameworkError& error);

// Seeds the key that "QUELMO_ADMIN_API_KEY" holds, read through `environment` before the task
// starts, into `storage` under `default_org_id`. An unset variable, a value that is not UTF-8 or
// one that is only Unicode white space skips the step without a log line; otherwise the value,
// trimmed of white space at both ends, goes to `bootstrap_admin_api_key`, and its outcome is
// logged: at info "Admin api_key seeded into api_keys table from QUELMO_ADMIN_API_KEY" or "Admin
// api_key already present in api_keys table (idempotent boot)", at warning the collision line;
// start-up goes on after each. The outcome is returned, none when the step was skipped. A failure
// of the bootstrap is the error `admin_key_bootstrap_failed` words. Every copy of the value is
// wiped before this returns or the task ends. `storage` and `cpu` (the pool the key is hashed and
// checked on) are shared and must be non-null. Call the task from a coroutine on an io_context.
[[nodiscard]] agent_async::Task<std::expected<std::optional<agent_runtime::auth::BootstrapOutcome>, agent_cli::CommandError>>
seed_admin_api_key(
    const EnvironmentLookup& environment, std::shared_ptr<agent_storage::Storage> storage,
    std::string default_org_id, std::shared_ptr<agent_async::BlockingPool> cpu);

}  // namespace quelmo::start
