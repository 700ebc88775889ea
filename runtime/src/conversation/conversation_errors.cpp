/*
 * Builds the FrameworkError values that the conversation code returns, each with a fixed code and
 * a message that puts names in single quotes; some also carry a details object with the name and
 * other identifiers as JSON fields. Enum values such as termination reasons, turn types and shapes
 * are spelled through camel_case_name, so messages and details use the same spelling.
 * Participation failures share the ConversationParticipantNotInRoom code through not_in_room, and
 * most configuration failures share ConversationConfigInvalid. The functions keep no state and may
 * be called in any order.
 */
#include "agent_runtime/conversation/conversation_errors.hpp"

#include <string>
#include <utility>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

// Wraps the text in single quotes without escaping it; for example, room 1 becomes 'room 1', and a
// quote inside the text stays as it is.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '\'').append(text).append(1, '\'');
  return out;
}

FrameworkError not_in_room(std::string message) {
  return FrameworkError(FrameworkErrorCode::ConversationParticipantNotInRoom, std::move(message));
}

}  // namespace

// For example, name "triage" and tenant "t1" give "conversation 'triage' not found for tenant
// 't1'", with details {name, tenant_id}.
FrameworkError conversation_not_found(std::string_view name, std::string_view tenant_id) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["tenant_id"] = std::string(tenant_id);
  return FrameworkError(FrameworkErrorCode::ConversationNotFound,
                        "conversation " + quoted(name) + " not found for tenant " + quoted(tenant_id))
      .with_details(std::move(details));
}

// The reason is written in an optional-like form, "Some(<camelCase name>)" or "None"; for example,
// no reason gives "... is terminated (reason None)". No details are attached.
FrameworkError conversation_terminated(std::string_view name, std::optional<agent_proto::TerminationReason> reason) {
  const std::string written =
      reason ? "Some(" + std::string(agent_proto::encoding::camel_case_name(*reason)) + ")" : std::string("None");
  return FrameworkError(FrameworkErrorCode::ConversationTerminated,
                        "conversation " + quoted(name) + " is terminated (reason " + written + ")");
}

// This, worker_has_left and not_a_participant share one code and no details; only the message
// tells them apart.
FrameworkError observer_cannot_speak(std::string_view worker, std::string_view name) {
  return not_in_room("worker " + quoted(worker) + " is an observer of " + quoted(name) + " and cannot speak");
}

FrameworkError worker_has_left(std::string_view worker, std::string_view name) {
  return not_in_room("worker " + quoted(worker) + " has left " + quoted(name));
}

FrameworkError not_a_participant(std::string_view worker, std::string_view name) {
  return not_in_room("worker " + quoted(worker) + " is not a participant in " + quoted(name));
}

// Unlike verb_outside_shape, this uses the shape-violation code and names the shape only in the
// message; the details hold only the name and the verb.
FrameworkError verb_not_allowed(agent_proto::TurnType turn_type, std::string_view name,
                                agent_proto::ConversationShape shape) {
  const std::string verb(agent_proto::encoding::camel_case_name(turn_type));
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["verb"] = verb;
  return FrameworkError(FrameworkErrorCode::ConversationShapeViolation,
                        "verb " + verb + " is not allowed in conversation " + quoted(name) + " (shape " +
                            std::string(agent_proto::encoding::camel_case_name(shape)) + ")")
      .with_details(std::move(details));
}

// Carries no details; the message names the setting that requires the key.
FrameworkError idempotency_key_required() {
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid,
                        "idempotency_required=true; every speech-act must carry an idempotency_key");
}

FrameworkError blank_conversation_name() {
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid, "conversation name must be non-empty");
}

FrameworkError no_participants(std::string_view name) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid, "conversation requires at least one participant")
      .with_details(std::move(details));
}

// Uses the configuration code and puts the shape in the details as well as in the message.
FrameworkError verb_outside_shape(std::string_view name, agent_proto::ConversationShape shape,
                                  agent_proto::TurnType turn_type) {
  const std::string shape_name(agent_proto::encoding::camel_case_name(shape));
  const std::string verb(agent_proto::encoding::camel_case_name(turn_type));
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["shape"] = shape_name;
  details["verb"] = verb;
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid,
                        "verb " + verb + " is not in shape " + shape_name + "'s vocabulary")
      .with_details(std::move(details));
}

// The message is the same whatever the shape; the shape that was actually given appears only in
// the details.
FrameworkError convergence_outside_decision(std::string_view name, agent_proto::ConversationShape shape) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["shape"] = std::string(agent_proto::encoding::camel_case_name(shape));
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid,
                        "convergence_count is only available in shape=\"decision\"")
      .with_details(std::move(details));
}

// Has the same details as conversation_not_found, but uses the configuration code.
FrameworkError conversation_exists(std::string_view name, std::string_view tenant_id) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["tenant_id"] = std::string(tenant_id);
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid,
                        "conversation " + quoted(name) + " already exists for tenant " + quoted(tenant_id))
      .with_details(std::move(details));
}

// The storage error's text is appended as is after "persist conversation: ".
FrameworkError conversation_not_persisted(std::string_view storage_error) {
  return FrameworkError(FrameworkErrorCode::ConversationDispatchFailed,
                        "persist conversation: " + std::string(storage_error));
}

// The message names neither the room nor the worker; both appear only in the details.
FrameworkError room_sealed(std::string_view name, std::string_view worker) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["worker"] = std::string(worker);
  return not_in_room("room is sealed and worker was not in the original participant list")
      .with_details(std::move(details));
}

FrameworkError may_not_give_floor(std::string_view name, std::string_view caller,
                                  const std::optional<std::string>& moderator) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["caller"] = std::string(caller);
  // With no moderator the key holds JSON null, so the details always contain "moderator".
  details["moderator"] = moderator ? agent_proto::Json(*moderator) : agent_proto::Json(nullptr);
  return not_in_room("worker " + quoted(caller) + " may not give_floor in " + quoted(name) +
                     " (not the moderator and not a participant)")
      .with_details(std::move(details));
}

// Uses the general internal-error code and attaches no details.
FrameworkError room_wait_cancelled(std::string_view name) {
  return FrameworkError(FrameworkErrorCode::InternalError, "waiting for conversation " + quoted(name) + " was cancelled");
}

}  // namespace agent_runtime::conversation
