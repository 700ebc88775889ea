#include "agent_runtime/conversation/conversation_errors.hpp"

#include <string>

namespace agent_runtime::conversation {

agent_proto::FrameworkError conversation_not_found(std::string_view name, std::string_view tenant_id) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["tenant_id"] = std::string(tenant_id);
  return agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::ConversationNotFound,
                                     "conversation '" + std::string(name) + "' not found for tenant '" +
                                         std::string(tenant_id) + "'")
      .with_details(std::move(details));
}

}  // namespace agent_runtime::conversation
