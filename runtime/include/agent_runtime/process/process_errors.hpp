#pragma once

// The errors of launching a supervised extension process, as the process manager reports them
// to the start command (which logs them and goes on with the next extension). Each constructor
// fixes the code and the wording; none is retryable.

#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::process {

// INTERNAL_ERROR "{the system's message for the error number} (os error {error_number})": the
// program could not be started (a missing program or working directory, a program that may not
// be run, no pipe or process left), e.g. "No such file or directory (os error 2)".
[[nodiscard]] agent_proto::FrameworkError launch_failed(int error_number);

// INTERNAL_ERROR "Failed to watch extension process: {reason}": the child started but its end or
// its output could not be registered with the reactor; the child was killed.
[[nodiscard]] agent_proto::FrameworkError watch_failed(std::string_view reason);

// INTERNAL_ERROR "Extension process '{name}' is already supervised": a launch under a name that
// is in the manager's table; the running child is kept.
[[nodiscard]] agent_proto::FrameworkError already_supervised(std::string_view name);

// INTERNAL_ERROR "Spawning extension process '{name}' was cancelled": the spawning coroutine was
// cancelled while it waited for the process table; nothing was started.
[[nodiscard]] agent_proto::FrameworkError spawn_cancelled(std::string_view name);

}  // namespace agent_runtime::process
