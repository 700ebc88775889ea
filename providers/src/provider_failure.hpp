#pragma once

// The `FrameworkError` of an adapter's failure: a code, a message and the adapter's retryable
// flag, with neither details nor partial output.

#include <string>
#include <utility>

#include "agent_proto/error/framework_error.hpp"

namespace agent_providers {

inline agent_proto::FrameworkError provider_failure(agent_proto::FrameworkErrorCode code, std::string message,
                                                    bool retryable) {
  agent_proto::FrameworkError error(code, std::move(message));
  error.retryable = retryable;
  return error;
}

}  // namespace agent_providers
