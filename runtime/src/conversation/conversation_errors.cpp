#include "agent_runtime/conversation/conversation_errors.hpp"

#include <string>
#include <utility>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

FrameworkError not_in_room(std::string message) {
  return FrameworkError(FrameworkErrorCode::ConversationParticipantNotInRoom, std::move(message));
}

}  // namespace

FrameworkError conversation_not_found(std::string_view name, std::string_view tenant_id) {
  agent_proto::Json details = agent_proto::Json::object();
  details["name"] = std::string(name);
  details["tenant_id"] = std::string(tenant_id);
  return FrameworkError(FrameworkErrorCode::ConversationNotFound,
                        "conversation " + quoted(name) + " not found for tenant " + quoted(tenant_id))
      .with_details(std::move(details));
}

FrameworkError conversation_terminated(std::string_view name, std::optional<agent_proto::TerminationReason> reason) {
  const std::string written =
      reason ? "Some(" + std::string(agent_proto::encoding::camel_case_name(*reason)) + ")" : std::string("None");
  return FrameworkError(FrameworkErrorCode::ConversationTerminated,
                        "conversation " + quoted(name) + " is terminated (reason " + written + ")");
}

FrameworkError observer_cannot_speak(std::string_view worker, std::string_view name) {
  return not_in_room("worker " + quoted(worker) + " is an observer of " + quoted(name) + " and cannot speak");
}

FrameworkError worker_has_left(std::string_view worker, std::string_view name) {
  return not_in_room("worker " + quoted(worker) + " has left " + quoted(name));
}

FrameworkError not_a_participant(std::string_view worker, std::string_view name) {
  return not_in_room("worker " + quoted(worker) + " is not a participant in " + quoted(name));
}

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

FrameworkError idempotency_key_required() {
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid,
                        "idempotency_required=true; every speech-act must carry an idempotency_key");
}

FrameworkError room_wait_cancelled(std::string_view name) {
  return FrameworkError(FrameworkErrorCode::InternalError, "waiting for conversation " + quoted(name) + " was cancelled");
}

}  // namespace agent_runtime::conversation
