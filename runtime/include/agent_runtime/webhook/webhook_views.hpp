#pragma once

// How the webhook requests show webhooks: the address under which the webhook listener serves
// each one, and the JSON views of a declared webhook and of a dynamic one. Views are JSON maps
// (keys in ascending byte order); instants are RFC 3339 texts with "+00:00" and a fraction only
// when there is one. Nothing here reads a registry, a store or a clock.

#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "agent_runtime/webhook/dynamic_webhook_entry.hpp"
#include "agent_runtime/webhook/registered_webhook.hpp"

namespace agent_runtime::webhook {

// The base of every webhook address: `public_url` when it is set (an empty text included),
// else "http://" and `bind_addr()`; every trailing "/" removed. Pure.
[[nodiscard]] std::string public_base(const config::WebhookIngressConfig& ingress);

// build_public_url
//
// "{base}/webhooks/{tenant_id}/{name}", each of the two segments percent-encoded where a path
// segment cannot hold a character as it is (a blank, "/", "%", "?", "#", non-ASCII bytes ...),
// so that any tenant id gives an address the listener decodes back; names and ids of letters,
// digits and "-._~" come out unchanged. Pure.
[[nodiscard]] std::string build_public_url(const config::WebhookIngressConfig& ingress, std::string_view tenant_id,
                                           std::string_view name);

// The view of a declared webhook: "name", "source" ("declared"), "target", "worker_list",
// "response_mode", "timeout_ms", "dedupe_header", "dedupe_ttl_secs", "description",
// "owning_extension" (`owning_extension_id`, the id the declaring extension registered with)
// and "public_url" ("{base}/webhooks/{name}", the name encoded as above); an absent value is
// null. Pure.
[[nodiscard]] agent_proto::Json declared_to_json(const config::WebhookIngressConfig& ingress,
                                                 const RegisteredWebhook& webhook,
                                                 const std::optional<std::string>& owning_extension_id);

// The view of a dynamic webhook: "name", "source" ("dynamic"), "tenant_id", "target",
// "worker_list", "response_mode", "timeout_ms", "dedupe_header", "dedupe_ttl_secs",
// "description", "created_at", "last_fired_at", "created_by_api_key_id" and "public_url"
// (`build_public_url`); an absent value is null. Pure.
[[nodiscard]] agent_proto::Json dynamic_to_json(const config::WebhookIngressConfig& ingress,
                                                const DynamicWebhookEntry& entry);

// An instant as the webhook views write it ("2025-03-01T09:00:00+00:00"). Pure.
[[nodiscard]] std::string view_instant(agent_proto::time::Timestamp instant);

}  // namespace agent_runtime::webhook
