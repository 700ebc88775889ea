#pragma once

// The command error of a client command that failed on the runtime's or the client library's
// error: its "[Code] message" text, without causes.

#include "agent_cli/command_error.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_cli {

[[nodiscard]] inline CommandError from_framework(const agent_proto::FrameworkError& error) {
  return CommandError(error.text());
}

}  // namespace agent_cli
