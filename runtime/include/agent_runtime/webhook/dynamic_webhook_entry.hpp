#pragma once

// A webhook that an operator creates at run time for one tenant ("webhook.create"): what its
// deliveries run and how they are answered, and the stored entry around it, identified by
// (tenant id, name). Plain values: a copy copies everything and shares nothing; the stores hand
// out copies only. The rules (exactly one of target and worker list, sync needs a time limit,
// a replay window of at most seven days) are checked by "webhook.create", not here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/capability/webhook_declaration.hpp"
#include "agent_proto/time/timestamp.hpp"

namespace agent_runtime::webhook {

struct DynamicWebhookSpec {
  // The one worker or team a delivery runs; absent when `worker_list` is used.
  std::optional<std::string> target;
  // The workers a delivery runs as a workflow; empty when `target` is used.
  std::vector<std::string> worker_list;
  agent_proto::WebhookResponseMode response_mode = agent_proto::WebhookResponseMode::async;
  // How long a sync delivery waits for its run, in milliseconds.
  std::optional<std::uint64_t> timeout_ms;
  // The request header whose value identifies repeated deliveries.
  std::optional<std::string> dedupe_header;
  // How long a seen header value is remembered, in seconds.
  std::uint64_t dedupe_ttl_secs = 86400;
  std::optional<std::string> description;

  friend bool operator==(const DynamicWebhookSpec&, const DynamicWebhookSpec&) = default;
};

struct DynamicWebhookEntry {
  DynamicWebhookSpec spec;
  // Unique within its tenant.
  std::string name;
  std::string tenant_id;
  // The API key that created it; "webhook.create" records none.
  std::optional<std::string> created_by_api_key_id;
  agent_proto::time::Timestamp created_at;
  // When a delivery last fired it; empty until the first.
  std::optional<agent_proto::time::Timestamp> last_fired_at;

  friend bool operator==(const DynamicWebhookEntry&, const DynamicWebhookEntry&) = default;
};

}  // namespace agent_runtime::webhook
