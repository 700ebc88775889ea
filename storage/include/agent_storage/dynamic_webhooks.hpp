#pragma once

// Dynamic webhooks: webhooks created by request, keyed by (tenant, name). Only their last
// firing time changes after creation. The store checks none of the texts; the webhook
// subsystem validates them before writing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::dynamic_webhooks {

// How a delivery becomes a run.
struct DynamicWebhookData {
  std::optional<std::string> target;  // a worker or team; or else `worker_list`
  std::vector<std::string> worker_list;  // stored as a JSON array, NULL when empty
  std::string response_mode;  // "sync" or "async", as the webhook subsystem writes it
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::string> dedupe_header;
  std::int64_t dedupe_ttl_secs = 86400;
  std::optional<std::string> description;

  friend bool operator==(const DynamicWebhookData&, const DynamicWebhookData&) = default;
};

struct CreateDynamicWebhookRequest {
  std::string name;
  std::string tenant_id;
  DynamicWebhookData data;
  std::optional<std::string> created_by_api_key_id;
};

struct DynamicWebhookRecord {
  std::string name;
  std::string tenant_id;  // (tenant_id, name) is the key
  DynamicWebhookData data;
  agent_proto::time::Timestamp created_at{};  // stamped by the store
  std::optional<agent_proto::time::Timestamp> last_fired_at;
  std::optional<std::string> created_by_api_key_id;

  friend bool operator==(const DynamicWebhookRecord&, const DynamicWebhookRecord&) = default;
};

}  // namespace agent_storage::dynamic_webhooks
