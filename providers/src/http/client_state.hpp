#pragma once

// What every exchange of one HTTP client shares: its settings and the context of the clients it
// was made over (client_context.hpp), whose TLS context every https exchange uses.

#include <memory>

#include "agent_providers/http/client_context.hpp"
#include "agent_providers/http/http_client.hpp"

namespace agent_providers::http {

struct HttpClient::State {
  // Keeps the settings with each time-out clamped to 1 ms .. 7 days, so that arming a timer can
  // never overflow the clock, and each size at least 1.
  State(ClientSettings client_settings, std::shared_ptr<const ClientContext> client_context);

  const ClientSettings settings;
  // Never null.
  const std::shared_ptr<const ClientContext> context;
};

}  // namespace agent_providers::http
