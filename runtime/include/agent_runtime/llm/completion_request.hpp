#pragma once

// Reading the parameters that the model-call requests "llm.complete" and "llm.stream" share: the
// "options" object, turned into the `CompletionOptions` a provider call takes, and the "context".
// The readers are lenient where a request may leave things out or get a member's kind wrong (such
// a member counts as absent) and strict only where nothing sensible can be made of the value.
// Each request builds its own error texts around what is read here; nothing is checked against
// the providers, the models or the budget.

#include <expected>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/types/context.hpp"
#include "agent_providers/completion_options.hpp"

namespace agent_runtime::llm {

// The options of a model call from the request's "options" member (`options` null when the
// member is absent):
// - absent: every field at its default;
// - not a JSON object: PROTO_MALFORMED_MESSAGE "llm.complete 'options' must be an object" (the
//   same text for "llm.stream"), no details, not retryable;
// - an object: "max_tokens" a non-negative integer (a negative or fractional number counts as
//   absent); "temperature" any number; "thinking_enabled" a boolean; "stop_sequences" the text
//   elements of an array, in order; "api_key" and "endpoint_name" texts as given; "base_url" and
//   "provider" texts with white space removed at both ends, absent when nothing is left;
//   "tools" the elements of an array that are objects with a text "name", each giving that name,
//   "description" when a text (else ""), and "parameters" as given when present (null included)
//   or else {}. Unknown members are ignored; a member of the wrong kind counts as absent.
// Pure; `options` is only read.
[[nodiscard]] std::expected<agent_providers::CompletionOptions, agent_proto::FrameworkError> parse_options(
    const agent_proto::Json* options);

// The context of a model call from the request's "context" member (`context` null when the
// member is absent): absent gives the empty context (no system prompt, no messages); any other
// value, null included, is read as a `Context`, whose reader's error is returned for the request
// to quote. Pure.
[[nodiscard]] agent_proto::json::Result<agent_proto::Context> read_request_context(const agent_proto::Json* context);

}  // namespace agent_runtime::llm
