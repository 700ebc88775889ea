#pragma once

// Every error the extension registry reports, each built in one place with its code, its exact
// wording and its detail keys: registration refusals (a taken id or name, a concurrency of 0, a
// bad webhook or event-subscriber declaration) and lookup failures (an unknown orchestrator or
// team, an ambiguous orchestrator choice). None is retryable and none carries partial output.
// Names are inserted as they are, never escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::registry {

// The kinds of declaration whose names one extension owns at a time.
enum class OwnedKind : std::uint8_t { tool, worker, orchestrator, webhook };

// REGISTRY_DUPLICATE_ID "Extension with ID '{id}' is already registered"; no details.
[[nodiscard]] agent_proto::FrameworkError duplicate_extension_id(std::string_view id);

// REGISTRY_CONFLICT "{Tool|Worker|Orchestrator|Webhook} '{name}' is already registered by
// another extension"; no details.
[[nodiscard]] agent_proto::FrameworkError already_registered(OwnedKind kind, std::string_view name);

// REGISTRY_NOT_FOUND "Extension handle '{handle}' is not registered"; no details.
[[nodiscard]] agent_proto::FrameworkError handle_not_registered(std::string_view handle);

// PROTO_MALFORMED_MESSAGE "Worker '{worker}': concurrency must be >= 1"; details {"field":
// "concurrency", "value": 0, "worker": worker}.
[[nodiscard]] agent_proto::FrameworkError concurrency_zero(std::string_view worker);

// The refusals of a webhook declaration, all WEBHOOK_CONFIG_INVALID:
// "Webhook declaration must carry a non-empty name" {"reason": "empty_name"};
[[nodiscard]] agent_proto::FrameworkError webhook_empty_name();
// "Webhook '{}' declares both `target` and `worker_list`; exactly one is allowed" {"reason":
// "target_and_worker_list_both_set", "webhook"};
[[nodiscard]] agent_proto::FrameworkError webhook_target_and_worker_list(std::string_view webhook);
// "Webhook '{}' declares neither `target` nor `worker_list`" {"reason":
// "no_target_or_worker_list", "webhook"};
[[nodiscard]] agent_proto::FrameworkError webhook_no_target_or_worker_list(std::string_view webhook);
// "Webhook '{}' declares response_mode = sync but no timeout_ms" {"reason":
// "sync_without_timeout_ms", "webhook"};
[[nodiscard]] agent_proto::FrameworkError webhook_sync_without_timeout(std::string_view webhook);
// "Webhook '{}' declares dedupe_ttl_secs > 7 days" {"reason": "dedupe_ttl_out_of_range",
// "webhook"}.
[[nodiscard]] agent_proto::FrameworkError webhook_dedupe_ttl_out_of_range(std::string_view webhook);

// The refusals of an event-subscriber declaration:
// EVENT_BUS_CONFIG_INVALID "Event subscriber declaration must carry a non-empty name"
// {"reason": "empty_name"};
[[nodiscard]] agent_proto::FrameworkError subscriber_empty_name();
// REGISTRY_CONFLICT "Event subscriber '{}' is declared twice in the same extension" {"reason":
// "duplicate_subscriber_name"};
[[nodiscard]] agent_proto::FrameworkError subscriber_declared_twice(std::string_view subscriber);
// EVENT_BUS_CONFIG_INVALID "Event subscriber '{}' declares an empty pattern" {"reason":
// "empty_pattern", "subscriber"};
[[nodiscard]] agent_proto::FrameworkError subscriber_empty_pattern(std::string_view subscriber);
// EVENT_BUS_CONFIG_INVALID "Event subscriber '{}' has invalid pattern '{}': {reason}"
// {"pattern", "reason": "pattern_compile_failed", "subscriber"}.
[[nodiscard]] agent_proto::FrameworkError subscriber_invalid_pattern(std::string_view subscriber,
                                                                     std::string_view pattern,
                                                                     std::string_view reason);

// REGISTRY_NOT_FOUND "Orchestrator '{}' is not registered" {"orchestrator"}.
[[nodiscard]] agent_proto::FrameworkError orchestrator_not_registered(std::string_view orchestrator);
// ORCHESTRATOR_AMBIGUOUS "{count} orchestrators are registered; the submission must name one via
// the 'orchestrator' param" with the number of `choices`; details {"choices": the names in the
// order given}.
[[nodiscard]] agent_proto::FrameworkError orchestrator_ambiguous(const std::vector<std::string>& choices);
// INTERNAL_ERROR "orchestrator count read 1 but iteration yielded none"; no details.
[[nodiscard]] agent_proto::FrameworkError orchestrator_vanished();
// REGISTRY_NOT_FOUND "Team '{}' is not registered" {"team"}.
[[nodiscard]] agent_proto::FrameworkError team_not_registered(std::string_view team);

}  // namespace agent_runtime::registry
