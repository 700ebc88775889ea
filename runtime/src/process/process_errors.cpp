/*
 * Builds the process-supervision errors, all with code InternalError. `launch_failed` gives the
 * system's text for an error number followed by its number, for example error 13 ends with " (os
 * error 13)". The other three put a reason or an extension name into a fixed message.
 */
#include "agent_runtime/process/process_errors.hpp"

#include <string>
#include <system_error>

namespace agent_runtime::process {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

FrameworkError launch_failed(int error_number) {
  return FrameworkError(FrameworkErrorCode::InternalError, std::system_category().message(error_number) +
                                                               " (os error " + std::to_string(error_number) + ")");
}

FrameworkError watch_failed(std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        "Failed to watch extension process: " + std::string(reason));
}

FrameworkError already_supervised(std::string_view name) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        "Extension process '" + std::string(name) + "' is already supervised");
}

FrameworkError spawn_cancelled(std::string_view name) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        "Spawning extension process '" + std::string(name) + "' was cancelled");
}

}  // namespace agent_runtime::process
