#pragma once

// The errors of the conversation rooms, each built in one place with its code, exact wording and
// detail keys. None is retryable or carries partial output; names and tenants are inserted as
// they are, never escaped.

#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::conversation {

// CONVERSATION_NOT_FOUND "conversation '{name}' not found for tenant '{tenant_id}'", details
// {"name": name, "tenant_id": tenant_id}.
[[nodiscard]] agent_proto::FrameworkError conversation_not_found(std::string_view name, std::string_view tenant_id);

}  // namespace agent_runtime::conversation
