/*
 * Builds a SpeechRequest from a request's parameter object. The object check and the required name
 * and sender are strict and return a FrameworkError. Every other member is lenient: through the
 * detail lookups, a member that is absent or of the wrong JSON type falls back to a default or
 * stays empty.
 */
#include "agent_proto/conversation/speech_request.hpp"

#include <utility>

#include "agent_proto/conversation/create_params.hpp"
#include "param_members.hpp"

namespace agent_proto::conversation {

// The checks run in a fixed order, so the first failure reported is a non-object params, then a
// bad name, then a bad sender.
std::expected<SpeechRequest, FrameworkError> parse_speech(const Json& params, std::string_view method) {
  if (auto object = expect_object(params, method); !object) return std::unexpected(std::move(object).error());
  auto name = expect_string(params, "name", method);
  if (!name) return std::unexpected(std::move(name).error());
  auto sender = expect_string(params, "sender", method);
  if (!sender) return std::unexpected(std::move(sender).error());

  SpeechRequest speech;
  speech.name = std::move(*name);
  // A tenant id that is missing or not a text becomes "default".
  speech.tenant_id = detail::text_or(params, "tenant_id", "default");
  speech.sender = std::move(*sender);
  speech.addressees = string_array(params, "addressees");
  speech.text = detail::text_or(params, "text", "");
  // The payload is copied whatever its JSON type, including null. Only a missing member leaves it
  // unset.
  if (const Json* payload = detail::member(params, "payload"); payload != nullptr) speech.payload = *payload;
  speech.in_reply_to = detail::text_member(params, "in_reply_to");
  // A negative or floating value leaves tokens_used empty, just as a missing one does.
  speech.tokens_used = detail::unsigned_integer(detail::member(params, "tokens_used"));
  // Any JSON number is accepted here, and integer forms are converted to double.
  if (const Json* cost = detail::member(params, "cost_usd"); cost != nullptr && cost->is_number()) {
    speech.cost_usd = cost->get<double>();
  }
  speech.idempotency_key = detail::text_or(params, "idempotency_key", "");
  return speech;
}

}  // namespace agent_proto::conversation
