/*
 * Gives each webhook source its text name; any value other than declared reads as dynamic.
 */
#include "agent_runtime/webhook/registered_webhook.hpp"

namespace agent_runtime::webhook {

std::string_view to_text(WebhookSource source) noexcept {
  return source == WebhookSource::declared ? "declared" : "dynamic";
}

}  // namespace agent_runtime::webhook
