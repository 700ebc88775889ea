#pragma once

// The command error of a step that failed on a storage error: the step's name and the error's
// text, with any password of the database URL hidden. The commands that open the database
// themselves (`start`, the administrator commands) word their storage failures through it.

#include <string_view>

#include "agent_cli/command_error.hpp"
#include "agent_storage/error.hpp"

namespace agent_cli {

// "{step}: {the storage error's text}" ("migrate: MigrationFailed: ..."), every password of `url`
// that the text holds shown as "***". No causes. Pure.
[[nodiscard]] CommandError storage_failure(std::string_view step, const agent_storage::error::StorageError& error,
                                           std::string_view url);

}  // namespace agent_cli
