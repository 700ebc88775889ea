#pragma once

// One webhook as the webhook ingress sees it: what a lookup by name returns, whether an
// extension declared it when it registered or it was created at run time for one tenant. It is
// built once (by the registry from a declaration, or from a stored dynamic entry), shared by
// reference counting and never changed afterwards. It carries no creation or firing times and
// checks nothing itself: the registry and "webhook.create" refuse a webhook without a target
// and without workers before one is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/capability/webhook_declaration.hpp"

namespace agent_runtime::webhook {

// Where a webhook comes from: declared by a connected extension, or created at run time.
enum class WebhookSource : std::uint8_t { declared, dynamic };

// "declared" or "dynamic".
[[nodiscard]] std::string_view to_text(WebhookSource source) noexcept;

struct RegisteredWebhook {
  std::string name;
  // The worker or team a delivery runs; absent (or empty) when `worker_list` is the source.
  std::optional<std::string> target;
  std::vector<std::string> worker_list;
  agent_proto::WebhookResponseMode response_mode = agent_proto::WebhookResponseMode::async;
  // How long a synchronous caller waits for the run's result, in milliseconds.
  std::optional<std::uint64_t> timeout_ms;
  // The request header whose value identifies repeated deliveries.
  std::optional<std::string> dedupe_header;
  // How long a seen header value is remembered, in seconds.
  std::uint64_t dedupe_ttl_secs = 86400;
  std::optional<std::string> description;
  // The connection handle of the extension that declared it (the key under which the router
  // reaches that extension); absent for a dynamic webhook.
  std::optional<std::string> owning_extension;
  // The tenant of a dynamic webhook; absent for a declared one, which belongs to no tenant.
  std::optional<std::string> tenant_id;
  WebhookSource source = WebhookSource::declared;

  friend bool operator==(const RegisteredWebhook&, const RegisteredWebhook&) = default;
};

}  // namespace agent_runtime::webhook
