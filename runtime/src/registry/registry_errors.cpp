/*
 * Builds the `FrameworkError` values that the registry returns for its faults, each with its error
 * code, an English message that quotes the names involved and, for most, a JSON details object
 * with machine-readable keys. `quoted` gives every message the same quoting, and `webhook_error`
 * gives the webhook faults that have a name one code and one details layout. Nothing is stored
 * between calls, and each call returns a new error.
 */
#include "agent_runtime/registry/registry_errors.hpp"

#include <string>

namespace agent_runtime::registry {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

// Wraps the name in single quotes without escaping it: the name abc gives 'abc', and an empty name
// gives ''.
std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The webhook faults that carry a name go through here, so their details always hold exactly the
// keys "webhook" and "reason". Only `webhook_empty_name` builds its error directly, because it has
// no name to record.
FrameworkError webhook_error(std::string message, std::string_view webhook, std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::WebhookConfigInvalid, std::move(message))
      .with_details(Json{{"webhook", std::string(webhook)}, {"reason", std::string(reason)}});
}

}  // namespace

FrameworkError duplicate_extension_id(std::string_view id) {
  return FrameworkError(FrameworkErrorCode::RegistryDuplicateId,
                        "Extension with ID " + quoted(id) + " is already registered");
}

FrameworkError already_registered(OwnedKind kind, std::string_view name) {
  // The first value covers a kind that matches none of the cases below, such as an out-of-range
  // value cast to `OwnedKind`, so the noun is never empty. For example, a worker named w gives
  // "Worker 'w' is already registered by another extension".
  std::string_view noun = "Tool";
  switch (kind) {
    case OwnedKind::tool:
      noun = "Tool";
      break;
    case OwnedKind::worker:
      noun = "Worker";
      break;
    case OwnedKind::orchestrator:
      noun = "Orchestrator";
      break;
    case OwnedKind::webhook:
      noun = "Webhook";
      break;
  }
  return FrameworkError(FrameworkErrorCode::RegistryConflict,
                        std::string(noun) + " " + quoted(name) + " is already registered by another extension");
}

// The details record the value as the literal 0, because the function takes no value argument and
// is only meant for a declared concurrency of zero.
FrameworkError concurrency_zero(std::string_view worker) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage,
                        "Worker " + quoted(worker) + ": concurrency must be >= 1")
      .with_details(Json{{"field", "concurrency"}, {"value", 0}, {"worker", std::string(worker)}});
}

FrameworkError webhook_empty_name() {
  return FrameworkError(FrameworkErrorCode::WebhookConfigInvalid, "Webhook declaration must carry a non-empty name")
      .with_details(Json{{"reason", "empty_name"}});
}

FrameworkError webhook_target_and_worker_list(std::string_view webhook) {
  return webhook_error(
      "Webhook " + quoted(webhook) + " declares both `target` and `worker_list`; exactly one is allowed", webhook,
      "target_and_worker_list_both_set");
}

FrameworkError webhook_no_target_or_worker_list(std::string_view webhook) {
  return webhook_error("Webhook " + quoted(webhook) + " declares neither `target` nor `worker_list`", webhook,
                       "no_target_or_worker_list");
}

FrameworkError webhook_sync_without_timeout(std::string_view webhook) {
  return webhook_error("Webhook " + quoted(webhook) + " declares response_mode = sync but no timeout_ms", webhook,
                       "sync_without_timeout_ms");
}

// The seven-day bound appears only in the message text. No TTL value is passed in, so neither the
// message nor the details carry the value that was rejected.
FrameworkError webhook_dedupe_ttl_out_of_range(std::string_view webhook) {
  return webhook_error("Webhook " + quoted(webhook) + " declares dedupe_ttl_secs > 7 days", webhook,
                       "dedupe_ttl_out_of_range");
}

FrameworkError subscriber_empty_name() {
  return FrameworkError(FrameworkErrorCode::EventBusConfigInvalid,
                        "Event subscriber declaration must carry a non-empty name")
      .with_details(Json{{"reason", "empty_name"}});
}

// Unlike the other subscriber faults, this one uses `RegistryConflict` rather than
// `EventBusConfigInvalid`. Its details hold only the reason and do not name the subscriber.
FrameworkError subscriber_declared_twice(std::string_view subscriber) {
  return FrameworkError(FrameworkErrorCode::RegistryConflict,
                        "Event subscriber " + quoted(subscriber) + " is declared twice in the same extension")
      .with_details(Json{{"reason", "duplicate_subscriber_name"}});
}

FrameworkError subscriber_empty_pattern(std::string_view subscriber) {
  return FrameworkError(FrameworkErrorCode::EventBusConfigInvalid,
                        "Event subscriber " + quoted(subscriber) + " declares an empty pattern")
      .with_details(Json{{"subscriber", std::string(subscriber)}, {"reason", "empty_pattern"}});
}

// `reason` appears only in the message. The details' reason is always the fixed
// "pattern_compile_failed", so code that matches on details sees one reason for every compile
// failure.
FrameworkError subscriber_invalid_pattern(std::string_view subscriber, std::string_view pattern,
                                          std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::EventBusConfigInvalid, "Event subscriber " + quoted(subscriber) +
                                                                       " has invalid pattern " + quoted(pattern) +
                                                                       ": " + std::string(reason))
      .with_details(Json{{"subscriber", std::string(subscriber)},
                         {"pattern", std::string(pattern)},
                         {"reason", "pattern_compile_failed"}});
}

FrameworkError orchestrator_not_registered(std::string_view orchestrator) {
  return FrameworkError(FrameworkErrorCode::RegistryNotFound, "Orchestrator " + quoted(orchestrator) + " is not registered")
      .with_details(Json{{"orchestrator", std::string(orchestrator)}});
}

// The count in the message comes from the list itself, so choices {"a","b"} give "2 orchestrators
// are registered; …", and the details carry the same names as a JSON array.
FrameworkError orchestrator_ambiguous(const std::vector<std::string>& choices) {
  return FrameworkError(FrameworkErrorCode::OrchestratorAmbiguous,
                        std::to_string(choices.size()) +
                            " orchestrators are registered; the submission must name one via the 'orchestrator' param")
      .with_details(Json{{"choices", choices}});
}

// Returned by `resolve_orchestrator` when the table's size read 1 but a later read of its first
// entry found nothing, because the table changed between the two reads.
FrameworkError orchestrator_vanished() {
  return FrameworkError(FrameworkErrorCode::InternalError, "orchestrator count read 1 but iteration yielded none");
}

FrameworkError team_not_registered(std::string_view team) {
  return FrameworkError(FrameworkErrorCode::RegistryNotFound, "Team " + quoted(team) + " is not registered")
      .with_details(Json{{"team", std::string(team)}});
}

FrameworkError handle_not_registered(std::string_view handle) {
  // Quotes the handle inline, which gives the same text as `quoted`. Unlike the other not-found
  // errors, it attaches no details.
  return FrameworkError(FrameworkErrorCode::RegistryNotFound, "Extension handle '" + std::string(handle) + "' is not registered");
}

}  // namespace agent_runtime::registry
